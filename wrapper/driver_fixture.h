// The start every driver test shares: the runtime and the client's status as a fresh process
// has them, and a driver whose VM is active.
#ifndef TARVANE_WRAPPER_DRIVER_FIXTURE_H
#define TARVANE_WRAPPER_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include "api/runtime.h"
#include "api/vorna_api.h"
#include "wrapper/driver.h"
#include "wrapper/fake_vm.h"

inline void start_driver_test(DRIVER& driver, FAKE_VM& vm) {
  GTEST_FLAG_SET(death_test_style, "fast");
  reset_runtime_state();
  vorna_status = CONTROL_STATUS();
  driver.init_data.clear();
  driver.vm = &vm;
  vm.vm_active = true;
}

#endif
