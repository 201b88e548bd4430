// The receiver's handling of a frame stream: any bytes through the real
// receiver, with a recording frame log and a run state of its own, must give
// every frame the framing routine reads from the same bytes, in order, up to
// the one that ends the run, each with its reply table's effect on the wait;
// then the receiver ends by itself, without reading on.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "vq_tamsil_receiver.h"

using vqtest::require;

namespace {

struct seen_frame {
  int type, length;
  std::string
      payload;  // the bytes that arrived (a cut one's announced length may be huge)
  bool operator==(const seen_frame &) const = default;
};

std::string arrived(const char *p_payload, int length, const vq_frame_seen &seen) {
  if (p_payload == nullptr) return "";
  const int body = seen.body_bytes > 1 ? seen.body_bytes - 1 : 0;
  return std::string(p_payload, static_cast<size_t>(length < body ? length : body));
}

// Records each frame the receiver hands over.
class recording_log final : public vq_log::frame_log {
 public:
  std::vector<seen_frame> frames;
  std::vector<vq_output::wait_effect> effects;
  void received(const vq_log::incoming &f) override {
    frames.push_back({f.type, f.len, arrived(f.p_payload, f.len, *f.p_seen)});
    effects.push_back(f.wait);
  }
};

// The reply table's rule: the receiver must follow it.
bool ends_run(int type) {
  return vq_protocol::ends_run(vq_protocol::rule_of(type));
}

// The frames the framing routine reads from the bytes, up to the one that
// ends the run.
std::vector<seen_frame> frames_in(const std::string &stream) {
  vqtest::fd_pair pair = vqtest::socket_pair(SOCK_STREAM);
  vqtest::write_all(pair.b.get(), stream);
  pair.b.reset();
  std::vector<seen_frame> frames;
  for (;;) {
    int length = 0;
    char *p_data = nullptr;
    vq_frame_seen seen;
    const int type = vq_tcp_recdata_seen(pair.a.get(), &length, &p_data, &seen);
    frames.push_back({type, length, arrived(p_data, length, seen)});
    if (p_data) free(p_data - 1);
    if (ends_run(type)) return frames;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 32768) return 0;  // stays within the socket buffer
  const std::string stream(reinterpret_cast<const char *>(data), size);
  vq_run::run_control control;
  require(control.open_wake_ups() && control.writes.open());
  vq_run::run_state run(control);
  const std::unique_ptr<vq_output::output> p_out =
      vq_output::make_plain_output(false, true);
  vq_log::frame_logs logs;
  auto p_log = std::make_unique<recording_log>();
  recording_log &out = *p_log;
  logs.add(std::move(p_log));
  vqtest::fd_pair pair = vqtest::socket_pair(SOCK_STREAM);
  int buffer = 1 << 20;
  setsockopt(pair.b.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  vqtest::write_all(pair.b.get(), stream);
  pair.b.reset();
  vq_receiver::receiver_context ctx{run, pair.a.get(), *p_out, logs, 0};
  vq_receiver::run_receiver(ctx);
  require(out.frames == frames_in(stream));
  for (size_t i = 0; i < out.frames.size(); i++)
    require(out.effects[i] == vq_output::effect_of(out.frames[i].type));
  require(run.console_cancelled());  // the receiver's end cancels the console
  return 0;
}
