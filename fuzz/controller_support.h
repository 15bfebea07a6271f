// What the controller targets share: runtime services without a client, installed once.
#ifndef TARVANE_FUZZ_CONTROLLER_SUPPORT_H
#define TARVANE_FUZZ_CONTROLLER_SUPPORT_H

#include "api/init_data.h"
#include "vm/vm_services.h"

class QUIET_SERVICES : public VM_SERVICES {
 public:
  void copy_init_data(TASK_INIT_DATA& data) override { data.clear(); }
  bool launch_cancelled() override { return false; }
  double tree_cpu_seconds(int) override { return 0; }
};

inline void install_quiet_services() {
  static QUIET_SERVICES services;
  static bool installed = (install_vm_services(&services), true);
  (void)installed;
}

#endif
