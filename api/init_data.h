// The task initialization data the client writes into init_data.xml before it starts the task,
// and the runtime's own copy of it.
#ifndef TARVANE_API_INIT_DATA_H
#define TARVANE_API_INIT_DATA_H

#include <cstdio>

#include "api/host_info.h"
#include "api/prefs.h"
#include "api/proxy_info.h"

// A heap text owned by its holder: copies duplicate it, assignment releases the old text
// first, self-assignment does nothing, destruction releases it. Empty means none.
class OWNED_TEXT {
 public:
  OWNED_TEXT() = default;
  OWNED_TEXT(const OWNED_TEXT& other);
  OWNED_TEXT& operator=(const OWNED_TEXT& other);
  ~OWNED_TEXT();

  const char* get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }
  // Releases the held text and takes ownership of text (malloc'd, or nullptr for none).
  void reset(char* text = nullptr);

 private:
  char* text_ = nullptr;
};

struct TASK_INIT_DATA {
  int major_version;  // client version
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  OWNED_TEXT project_preferences;  // raw XML of the block, opening and closing lines included
  int userid;
  int teamid;
  int hostid;
  char user_name[256];  // XML-unescaped
  char team_name[256];  // XML-unescaped
  char project_dir[256];
  char vorna_dir[256];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];  // the user's account key: never log it
  int slot;
  int client_pid;  // non-zero: the liveness check watches this process
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_DESCRIPTION host_info;
  PROXY_SETTINGS proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;  // 0 after a parse
  double fraction_done_end;    // 1.0 after a parse
  char gpu_type[64];
  int gpu_device_num;
  int gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  double checkpoint_period;
  int shm_key;  // -1: the channel area is the mapped file instead
  double wu_cpu_time;

  // No project preferences, the nested records empty, the preferences at their defaults.
  TASK_INIT_DATA();
  // Every field at its cleared value (gpu_device_num and gpu_opencl_dev_index -1); releases
  // the project preferences.
  void clear();
};

// Reads an init_data.xml document from an open file into record. 0; -112 for a missing start
// tag, input that ends early or an unclosed project_preferences block; -101 when memory runs
// out; the code of the global preferences reader when it fails. After a failure the record
// keeps what was read so far.
int parse_init_data_file(FILE* file, TASK_INIT_DATA& record);

// (Re)fills the runtime's own record from init_data.xml in the current directory. 0; -108
// when the file does not exist; the reader's code when it cannot be read.
int vorna_reload_init_data();
// Copies the runtime's own record into record. Always 0.
int vorna_copy_init_data(TASK_INIT_DATA& record);
// The runtime's own record, for the runtime's own modules. Others take copies. It changes
// only in vorna_reload_init_data.
const TASK_INIT_DATA& runtime_init_data();

#endif
