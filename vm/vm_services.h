// What the controller asks of the client runtime and the process table, behind one replaceable
// object, so tests set the init data, the quit flags and CPU times without a client.
#ifndef TARVANE_VM_VM_SERVICES_H
#define TARVANE_VM_VM_SERVICES_H

struct TASK_INIT_DATA;

class VM_SERVICES {
 public:
  virtual ~VM_SERVICES() = default;
  // A fresh copy of the runtime's task initialization data (vorna_copy_init_data).
  virtual void copy_init_data(TASK_INIT_DATA& data);
  // The client stopped its heartbeat or asked the task to quit.
  virtual bool launch_cancelled();
  // User plus system CPU seconds of pid and its descendants; 0 without a process table.
  virtual double tree_cpu_seconds(int pid);
  // process_start_time of pid: when it started, 0 when unknown.
  virtual unsigned long long process_start_time(int pid);
  // open_process_handle of pid: -1 where there is none, and then the start time is compared.
  virtual int open_process(int pid);
  // process_handle_alive of a descriptor of open_process.
  virtual bool process_alive(int handle);
};

// The services in force; the runtime-backed ones unless a test installed others.
VM_SERVICES& vm_services();
// Installs services (nullptr restores the default); returns the previous ones. Not owned.
VM_SERVICES* install_vm_services(VM_SERVICES* services);

#endif
