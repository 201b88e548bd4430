// The bundled simulator started on a free loopback address. Test targets
// define VQ_SIM_PATH as the path of the simulator binary.
#ifndef VQ_SIM_FIXTURE_H
#define VQ_SIM_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace vqtest {

// Starts the simulator with the given options on a free loopback address and
// waits until it listens, trying another address when a test running beside
// this one took it first. Null when it did not start (its error output is
// then in failed_err).
inline std::unique_ptr<child_process> start_simulator(
    std::string &address, const std::vector<std::string> &options,
    std::string *p_failed_err = nullptr) {
  for (int attempt = 0; attempt < 20; attempt++) {
    reserve_refusing_address(address).reset();
    std::vector<std::string> argv = {VQ_SIM_PATH, "--listen", address};
    argv.insert(argv.end(), options.begin(), options.end());
    auto sim = std::make_unique<child_process>(argv);
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    bool listening = false;
    while (!listening && sim->running() && std::chrono::steady_clock::now() < give_up)
      listening = sim->err().wait_for("listening on " + address, 50ms);
    if (listening) return sim;
    sim->wait_exit();
    if (p_failed_err) *p_failed_err = sim->err().text();
    if (sim->err().text().find("cannot listen") == std::string::npos) return nullptr;
  }
  return nullptr;
}

}  // namespace vqtest

#endif
