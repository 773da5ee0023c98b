// Host programs of the window tests, run as separate processes: an environment of their
// own, their output, their exit; the X server and the Wayland compositor they show on.
#pragma once

#include "desktop.h"

namespace hosttest {

using EnvChange = e2e::EnvChange;
using HostResult = e2e::ProgramResult;
using Compositor = e2e::Compositor;

inline HostResult run_host(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                           std::chrono::milliseconds limit) {
  return e2e::run_program(argv, env, limit);
}

}  // namespace hosttest
