// The job description, vbox_job.xml: how to build and run the VM and how the guest talks back.
#ifndef TARVANE_JOB_VBOX_JOB_H
#define TARVANE_JOB_VBOX_JOB_H

#include <string>
#include <vector>

struct TAG_READER;

// One port forwarding rule; 0 ports mean unset.
struct VBOX_PORT_FORWARD {
  int host_port;
  int guest_port;
  bool is_remote;  // listen on all host addresses rather than loopback only
  int nports;      // consecutive ports covered; 0 is a single rule as written

  VBOX_PORT_FORWARD() { clear(); }
  void clear();
  // Reads the body of one port_forward element, the reader just past its start tag.
  // 0; -112 at the end of input or when a port is unspecified (logged).
  int parse(TAG_READER& reader);
};

// A file the guest produces for upload while the job runs.
struct INTERMEDIATE_FILE {
  std::string file_name;
  bool upload_started = false;
  bool upload_finished = false;
};

struct VBOX_JOB {
  std::string os_name;
  std::string vm_disk_controller_type;
  std::string vm_disk_controller_model;
  double memory_size_mb;
  bool enable_mirel_dataformat;
  bool enable_isocontextualization;
  bool enable_cache_disk;
  bool enable_network;
  bool network_bridged_mode;
  bool enable_shared_directory;
  bool enable_floppyio;
  bool enable_remotedesktop;
  bool enable_pexo;
  bool enable_graphics_support;
  bool enable_vm_savestate_usage;
  bool disable_automatic_checkpoints;
  double job_duration;
  std::string fraction_done_filename;
  int pf_guest_port;
  int pf_host_port;
  std::vector<VBOX_PORT_FORWARD> port_forward;
  double minimum_checkpoint_interval;
  // Seconds the running guest may go without a sign of life before the run ends; 0 is off.
  double guest_silence_limit;
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_file;
  std::vector<INTERMEDIATE_FILE> intermediate_upload_file;
  std::string completion_trigger_file;
  std::string temporary_exit_trigger_file;

  VBOX_JOB() { clear(); }
  // Back to the defaults: controller "ide"/"PIIX4", checkpoint interval 600, the rest empty.
  void clear();
  // Reads vbox_job.xml of the working directory (through its soft link, if it is one) on top
  // of the values already held; lists grow. 0; -108 the file cannot be opened; -112 syntax.
  int parse();
  // The same for another logical file name.
  int parse(const char* logical_name);
};

#endif
