// The stand-in's records: a machine (its settings file holds all of it, snapshots included),
// a medium, and the registry that lists registered machines and known media.
#ifndef TARVANE_SIM_VBOX_MACHINE_H
#define TARVANE_SIM_VBOX_MACHINE_H

#include <map>
#include <string>
#include <vector>

namespace simvbox {

// Where a guest script stands: the line to run and the guest seconds already spent on it.
struct GUEST_POSITION {
  long line = 0;
  double done = 0;
};

struct CONTROLLER {
  std::string name, type, model;  // type: ide, sata, scsi, sas, floppy, usb, pcie
  long port_count = 2;
  bool host_io_cache = true;
  bool bootable = true;
};

struct ATTACHMENT {
  std::string controller;
  long port = 0, device = 0;
  std::string type;    // hdd, dvddrive, fdd
  std::string medium;  // medium UUID
  std::string path;    // medium location, kept so a settings file can be registered again
};

struct BANDWIDTH_GROUP {
  std::string name, type;  // type: Network or Disk
  double bytes_per_second = 0;
};

struct SHARED_FOLDER {
  std::string name, host_path;
  bool readonly = false;
};

struct SNAPSHOT {
  std::string uuid, parent, name, description, time;
  bool online = false;  // taken while the VM ran: restoring gives a saved machine
  GUEST_POSITION position;
};

struct MACHINE {
  std::string uuid, name, settings_file;
  std::map<std::string, std::string> options;  // modifyvm settings by option name
  std::vector<std::string> natpf;              // rule texts, name first
  std::vector<CONTROLLER> controllers;
  std::vector<ATTACHMENT> attachments;
  std::vector<BANDWIDTH_GROUP> bandwidth_groups;
  std::vector<SHARED_FOLDER> shared_folders;
  std::vector<SNAPSHOT> snapshots;  // parents before children
  std::string current_snapshot;

  std::string state = "poweroff";
  std::string state_time;
  GUEST_POSITION position;  // of the saved state

  // The running VM process, if any. session: "" none, "launching", "vm".
  std::string session;
  long vm_pid = 0;
  unsigned long long vm_start_ticks = 0;  // /proc start time, to tell a reused pid apart
  std::string start_error;                // a power-up failure the VM process reported
  bool no_pid_line = false;               // the VM process leaves "Process ID:" out of its log
  // Since the last startvm the VM process reached "vm": a guest that powers off at once has still
  // started, even if startvm only looks after the session has ended.
  bool came_up = false;
  long request_seq = 0, ack_seq = 0;
  std::string request;  // pause, resume, poweroff, acpipowerbutton, savestate, snapshot UUID, snapdel UUID, cap, link
  std::string request_error;  // why the VM process refused the request (real VMs), with its code
  unsigned request_error_code = 0;
  double rx_bytes = 0, tx_bytes = 0;

  std::string option(const std::string& key) const;  // the value, or its default
  std::string folder() const;                        // the settings file's folder
  std::string log_folder() const { return folder() + "/Logs"; }
  bool active() const;  // a VM process holds the session
  const CONTROLLER* find_controller(const std::string& controller_name) const;
  const SNAPSHOT* find_snapshot(const std::string& name_or_uuid) const;
};

struct MEDIUM {
  std::string uuid, path, type;  // type: hdd, dvd, floppy
};

std::string serialize_machine(const MACHINE& machine);
bool parse_machine(const std::string& text, MACHINE& machine);

// Default value of a modifyvm option, empty when it has none.
std::string default_option(const std::string& key);

std::string new_uuid();
std::string iso_time_now();  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn", UTC

}  // namespace simvbox

#endif
