/*
 * Answers a request for help or version from fixed texts, before any run begins. The arguments are
 * scanned in order, the first match writes its text to the caller's stream, and the return value
 * tells the caller whether to stop or go on. Nothing here touches the file system.
 */
#include "wrapper/usage.h"

#include <cstring>
#include <ostream>

#include "lib/licence.h"

namespace {

// The options repeat what parse_command_line() accepts, so the two change together. The usage test
// looks for several of these phrases and requires the bug address to be the last line.
const char USAGE[] =
    "usage: tarvane [--trickle SECONDS] [--ncpus N] [--memory_size_mb MB] [--vmimage N]\n"
    "               [--register_only]\n"
    "       tarvane -h | --help | --version\n"
    "Runs one task of a VORNA project in a VirtualBox virtual machine. The VORNA client starts\n"
    "it in the task's slot directory, which must be the current directory.\n"
    "  --trickle SECONDS    send a trickle-up message every SECONDS of elapsed time\n"
    "  --ncpus N            CPUs of the VM (rounded up)\n"
    "  --memory_size_mb MB  memory of the VM in megabytes (rounded up)\n"
    "  --vmimage N          boot from vm_image_N.vdi instead of vm_image.vdi\n"
    "  --register_only      create and register the VM, then tear it down without starting it\n"
    "  -h, --help           print this text and exit\n"
    "  --version            print the version and the licence and exit\n"
    "Reads in the current directory: vbox_job.xml, init_data.xml, vm_image.vdi (or\n"
    "vm_image_N.vdi), vm_cache.vdi, vm_isocontext.iso, vbox_checkpoint.xml and the guest's\n"
    "files in shared/. Writes there: stderr.txt (the log), vbox_trace.txt, vbox_replay.txt,\n"
    "vbox_checkpoint.xml, vbox_webapi.xml, vbox_remote_desktop.xml, vbox_outcome.xml (how\n"
    "the run ends, kept until it has ended), the floppy image vm_floppy_SLOT.img, copies of\n"
    "VirtualBox's logs, trickle_up.xml, vorna_ufr_* files, vorna_lockfile and the end marker\n"
    "vorna_finish_called or vorna_temporary_exit.\n"
    "WARNING: at its end a run powers off, unregisters and deletes the VM it made and the\n"
    "slot's disk image with it. Run it only in a copy of a task, never in a folder whose\n"
    "image you want to keep.\n"
    "Environment: VBOX_USER_HOME or HOME locate VirtualBox's settings.\n"
    "Report bugs to: " TARVANE_BUG_ADDRESS " (with the slot's stderr.txt and vbox_trace.txt).\n";

// The usage test expects five lines in all: this first one and four from the licence text.
const char VERSION[] =
    "tarvane " TARVANE_VERSION "\n" TARVANE_LICENCE_LINES;

}  // namespace

// Looks at every position without knowing which options take a value, so "--ncpus --help" prints
// the help too.
int answer_information_request(int argc, const char* const* argv, std::ostream& out) {
  for (int i = 1; i < argc; ++i) {
    // -h too: a newcomer types it first, and the client never passes it.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      out << USAGE;
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      out << VERSION;
      return 0;
    }
  }
  // Not an exit status: it tells the caller that nothing was asked, while 0 can serve as one.
  return -1;
}
