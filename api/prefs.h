// The user's global computing preferences as the client passes them in init_data.xml.
#ifndef TARVANE_API_PREFS_H
#define TARVANE_API_PREFS_H

struct TAG_READER;

// One weekday's own window; when present it replaces the general range on that day.
struct TIME_SPAN {
  bool present;
  double start_hour;
  double end_hour;
};

struct TIME_RANGES {
  double start_hour;
  double end_hour;
  TIME_SPAN week[7];  // Sunday (0) to Saturday (6)

  TIME_RANGES() { clear(); }
  void clear();  // all hours 0, no day present
};

// Which masked preferences the block that was read gave explicitly.
struct GLOBAL_PREFS_GIVEN {
  enum INDEX : int {
    BATTERY_CHARGE_MIN_PCT = 0,
    BATTERY_MAX_TEMPERATURE = 1,
    CONFIRM_BEFORE_CONNECTING = 2,
    CPU_SCHEDULING_PERIOD_MINUTES = 3,
    CPU_USAGE_LIMIT = 4,
    DAILY_XFER_LIMIT_MB = 5,
    DAILY_XFER_PERIOD_DAYS = 6,
    DISK_INTERVAL = 7,
    DISK_MAX_USED_GB = 8,
    DISK_MAX_USED_PCT = 9,
    DISK_MIN_FREE_GB = 10,
    DONT_VERIFY_IMAGES = 11,
    END_HOUR = 12,
    HANGUP_IF_DIALED = 13,
    IDLE_TIME_TO_RUN = 14,
    LEAVE_APPS_IN_MEMORY = 15,
    MAX_BYTES_SEC_DOWN = 16,
    MAX_BYTES_SEC_UP = 17,
    MAX_CPUS = 18,
    MAX_NCPUS_PCT = 19,
    NET_END_HOUR = 20,
    NET_START_HOUR = 21,
    // 22 is not used by any preference.
    RAM_MAX_USED_BUSY_PCT = 23,
    RAM_MAX_USED_IDLE_PCT = 24,
    RUN_IF_USER_ACTIVE = 25,
    RUN_GPU_IF_USER_ACTIVE = 26,
    RUN_ON_BATTERIES = 27,
    START_HOUR = 28,
    SUSPEND_CPU_USAGE = 29,
    SUSPEND_IF_NO_RECENT_INPUT = 30,
    VM_MAX_USED_PCT = 31,
    WORK_BUF_ADDITIONAL_DAYS = 32,
    WORK_BUF_MIN_DAYS = 33,
    COUNT = 34,
  };
  bool given[COUNT];

  GLOBAL_PREFS_GIVEN() { clear(); }
  void clear();
  bool& operator[](int index) { return given[index]; }
  bool operator[](int index) const { return given[index]; }
};

struct GLOBAL_PREFS {
  double mod_time;
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  TIME_RANGES cpu_times;
  double cpu_usage_limit;
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  double disk_interval;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;
  bool leave_apps_in_memory;
  double max_bytes_sec_down;
  double max_bytes_sec_up;
  int max_cpus;
  double max_ncpus_pct;
  TIME_RANGES net_times;
  bool network_wifi_only;
  double ram_max_used_busy_frac;  // fractions: the block gives percentages
  double ram_max_used_idle_frac;
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_used_frac;
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;
  bool override_file_present;

  // Both time ranges cleared, then reset().
  GLOBAL_PREFS();
  // The defaults for every preference; mod_time, the two sources, host_specific and
  // override_file_present keep their values. Both time ranges are cleared.
  void set_defaults();
  // set_defaults(), then no sources, mod_time 0, host_specific 0.
  void reset();
  // The flags a block leaves unset read 0 (network_wifi_only reads 1).
  void clear_flags();
  // reset(), clear_flags(), parse_override(). 0 or -112.
  int read_block(TAG_READER& reader, const char* host_venue, bool& found_venue,
                 GLOBAL_PREFS_GIVEN& mask);
  // Reads a global_preferences block (the reader is inside or just before its start tag)
  // up to "/global_preferences". A venue section whose name equals host_venue replaces the
  // general values and ends the read. 0, or -112 when the input ends first.
  int parse_override(TAG_READER& reader, const char* host_venue, bool& found_venue,
                     GLOBAL_PREFS_GIVEN& mask);
  // Reads one day_prefs element (the reader is past "<day_prefs>"). 0, or -112 for a day
  // outside 0 to 6 (nothing stored) or input that ends first.
  int parse_day(TAG_READER& reader);
};

#endif
