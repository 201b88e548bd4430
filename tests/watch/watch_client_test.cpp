// The client watched from outside: a fake systemd notify socket, and the
// --metrics server's rules (the loopback and token rule, read-only routes),
// against the simulator and a fake controller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "sim_fixture.h"
#include "test_support.h"

namespace {

using namespace vqtest;
using clock_type = std::chrono::steady_clock;

// systemd's side of the notify protocol: a datagram socket whose messages
// are kept with their arrival.
class fake_systemd {
 public:
  fake_systemd() : path_(dir_.path() + "/notify") {
    sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (bind(sock_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the notify socket");
    reader_ = std::thread([this] { run(); });
  }
  ~fake_systemd() {
    stop_ = true;
    shutdown(sock_.get(), SHUT_RDWR);
    reader_.join();
  }
  const std::string &path() const { return path_; }
  // The messages so far, one per datagram.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }
  size_t count(const std::string &line) {
    size_t n = 0;
    for (const std::string &m : messages())
      if (has_line(m, line)) n++;
    return n;
  }
  bool wait_count(const std::string &line, size_t n, std::chrono::milliseconds limit) {
    return wait_until([&] { return count(line) >= n; }, limit);
  }
  static bool has_line(const std::string &message, const std::string &line) {
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
  }

 private:
  void run() {
    char buffer[4096];
    while (!stop_) {
      pollfd p = {sock_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(sock_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      messages_.emplace_back(buffer, static_cast<size_t>(n));
    }
  }
  temp_dir dir_;
  std::string path_;
  fd_guard sock_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

// The environment of the client started next, restored afterwards.
class scoped_env {
 public:
  scoped_env(const char *p_name, const std::string &value) : name_(p_name) {
    setenv(p_name, value.c_str(), 1);
  }
  ~scoped_env() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

std::string write_file(const temp_dir &dir, const std::string &name,
                       const std::string &text) {
  const std::string path = dir.path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// One HTTP/1.0 request on a fresh connection to host:port; the whole answer
// ("" when none came within the deadline).
std::string http(const std::string &host, int port, const std::string &request) {
  fd_guard s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return "";
  write_all(s.get(), request);
  std::string answer;
  const auto end = clock_type::now() + deadline;
  char buffer[65536];
  while (clock_type::now() < end) {
    pollfd p = {s.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(s.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

std::string get(const std::string &host, int port, const std::string &path,
                const std::string &headers = "") {
  return http(host, port, "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
}

int status_of(const std::string &answer) {
  return answer.size() > 12 ? atoi(answer.c_str() + 9) : 0;
}

// A free port on a loopback address: bound once, then let go.
int free_port(std::string &address) {
  fd_guard held = bind_loopback(address, false, 0);
  sockaddr_in a = {};
  socklen_t size = sizeof a;
  getsockname(held.get(), reinterpret_cast<sockaddr *>(&a), &size);
  return ntohs(a.sin_port);
}

// The first connection's i: a lapse of ten images, then an image that stops
// after five rows, silent for 5 s, before the connection closes. The
// second's: a lapse.
constexpr char stalling_lapse[] =
    "when i\n"
    "  timelapse 10 100\n"
    "  image 16 8\n"
    "  send h \"stalled 16x40\"\n"
    "  flood 5 R \"0123456789abcdef\"\n"
    "  delay 5000\n"
    "  close\n"
    "next\n"
    "  timelapse 10 100\n"
    "  image 16 8\n"
    "  send s \"lapse done\"\n";

TEST(Notify, ReadyPingsWhileFramesComeNoneWhileSilentAgainAfterAReconnect) {
  temp_dir dir;
  const std::string scenario = write_file(dir, "lapse.scn", stalling_lapse);
  std::string address;
  auto sim = start_simulator(address, {"--scenario", scenario});
  ASSERT_TRUE(sim);
  fake_systemd systemd;
  scoped_env socket_env("NOTIFY_SOCKET", systemd.path());
  scoped_env period_env("WATCHDOG_USEC", "1000000");
  child_process client(
      {VQ_CLIENT_PATH, "--reconnect", "--reconnect-delay", "0.1", "-t", "6", address});
  client.write_stdin("i\n");
  ASSERT_TRUE(systemd.wait_count("READY=1", 1, 1s + 1s)) << client.err().text();
  EXPECT_TRUE(systemd.messages().front().starts_with("READY=1"));
  // While the lapse runs, frames keep the pings coming.
  ASSERT_TRUE(client.out().wait_for("stalled 16x40"));
  EXPECT_GE(systemd.count("WATCHDOG=1"), 1u);
  // A frame within the period still counts; after it none may come.
  std::this_thread::sleep_for(1500ms);
  const size_t before = systemd.count("WATCHDOG=1");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(systemd.count("WATCHDOG=1"), before)
      << "pings while the controller is silent";
  // The controller closes; the next line's lapse on the new connection
  // brings the pings back.
  ASSERT_TRUE(client.err().wait_for("reconnect", deadline)) << client.err().text();
  client.write_stdin("i\n");
  ASSERT_TRUE(client.out().wait_for("lapse done"));
  EXPECT_TRUE(systemd.wait_count("WATCHDOG=1", before + 1, deadline));
  client.write_stdin("q\n");
  EXPECT_EQ(client.wait_exit(), 6) << client.err().text();  // the cut image
  EXPECT_TRUE(fake_systemd::has_line(systemd.messages().back(), "STOPPING=1"));
}

// Without NOTIFY_SOCKET nothing is sent; with it but without the watchdog's
// period, no ping; and either way the session's output and frames are those
// of a run without it.
TEST(Notify, NeitherTheOutputNorTheFramesChange) {
  const auto run = [](bool notify, std::string &sent, fake_systemd &systemd) {
    std::unique_ptr<scoped_env> env;
    if (notify) env = std::make_unique<scoped_env>("NOTIFY_SOCKET", systemd.path());
    fake_controller controller;
    child_process client({VQ_CLIENT_PATH, controller.address()});
    EXPECT_TRUE(controller.accept_client());
    const bytes open = frame('o', "my_session \"my comment\"");
    sent = controller.receive(open.size());
    controller.send(frame('s', "idle"));
    client.write_stdin("s\n");
    sent += controller.receive(frame('s').size());
    controller.send(frame('s', "ready"));
    client.write_stdin("q\n");
    sent += controller.receive(frame('q').size());
    controller.close_connection();
    EXPECT_EQ(client.wait_exit(), 0);
    return client.out().text() + "\n--\n" + client.err().text();
  };
  fake_systemd systemd;
  std::string sent_plain, sent_notified;
  const std::string plain = run(false, sent_plain, systemd);
  EXPECT_EQ(systemd.messages().size(), 0u);
  const std::string notified = run(true, sent_notified, systemd);
  EXPECT_EQ(notified, plain);
  EXPECT_EQ(sent_notified, sent_plain);
  EXPECT_EQ(systemd.count("READY=1"), 1u);
  EXPECT_EQ(systemd.count("WATCHDOG=1"), 0u);
}

// A watched run's JSON lines keep every record of a lost connection: the
// loss with its reason and the command it left, the attempt, the new
// connection. The counters hear each event beside the records.
TEST(Notify, AWatchedRunKeepsEveryRecordOfALoss) {
  temp_dir dir;
  const std::string scenario =
      write_file(dir, "outage.scn", "when z\n  send I \"moving\"\n  outage 300\n");
  std::string address;
  auto sim = start_simulator(address, {"--scenario", scenario});
  ASSERT_TRUE(sim);
  fake_systemd systemd;
  scoped_env socket_env("NOTIFY_SOCKET", systemd.path());
  child_process client({VQ_CLIENT_PATH, "--json", "--reconnect", address},
                       {.one_cpu = true});
  client.write_stdin("z ctl 120\ns\n");
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(15s), 6) << client.err().text();
  const std::string out = client.out().text();
  size_t at = 0;
  for (const char *p_record :
       {",\"connection\":1,\"lost\":true,\"reason\":\"closed by the controller\","
        "\"command\":1,\"line\":\"z ctl 120\"}\n",
        ",\"reconnect_attempt\":1,\"delay\":0.500000,\"result\":\"connected\"}\n",
        ",\"connection\":2,\"up\":true}\n"}) {
    at = out.find(p_record, at);
    ASSERT_NE(std::string::npos, at) << "no '" << p_record << "' in order in:\n" << out;
  }
  EXPECT_GE(systemd.count("READY=1"), 1u);
}

// The command lines --metrics refuses, each with its reason.
struct refused_line {
  const char *p_name;
  std::vector<std::string> args;
  const char *p_reason;
};

class MetricsUsage : public testing::TestWithParam<refused_line> {};

TEST_P(MetricsUsage, IsAUsageErrorWithItsReason) {
#ifndef VQ_HAVE_METRICS
  GTEST_SKIP() << "this build serves no metrics (no cpp-httplib)";
#endif
  temp_dir dir;
  std::vector<std::string> argv = {VQ_CLIENT_PATH};
  for (const std::string &a : GetParam().args)
    argv.push_back(a == "TOKEN" ? write_file(dir, "token", "secret\n") : a);
  argv.push_back("127.0.0.1");
  child_process client(argv);
  EXPECT_EQ(client.wait_exit(), 2);
  EXPECT_NE(client.err().text().find(GetParam().p_reason), std::string::npos)
      << client.err().text();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MetricsUsage,
    testing::Values(
        refused_line{"OutsideLoopbackWithoutToken",
                     {"--metrics", "192.0.2.7:9464"},
                     "outside 127.0.0.0/8 needs --metrics-token"},
        refused_line{"AnyAddressWithoutToken",
                     {"--metrics", "0.0.0.0:9464"},
                     "outside 127.0.0.0/8 needs --metrics-token"},
        refused_line{
            "TokenWithoutMetrics", {"--metrics-token", "TOKEN"}, "goes only with"},
        refused_line{"NoPort", {"--metrics", "127.0.0.1"}, "bad --metrics"},
        refused_line{"PortZero", {"--metrics", "127.0.0.1:0"}, "bad --metrics"},
        refused_line{"PortTooLarge", {"--metrics", "127.0.0.1:65536"}, "bad --metrics"},
        refused_line{"HostName", {"--metrics", "localhost:9464"}, "bad --metrics"},
        refused_line{"UnreadableToken",
                     {"--metrics", "127.0.0.1:9464", "--metrics-token", "/nonexistent/t"},
                     "cannot read the metrics token"}),
    [](const auto &info) { return std::string(info.param.p_name); });

// A served run whose controller answers s; the test asks the server.
class MetricsServer : public testing::Test {
 protected:
  void SetUp() override {
#ifndef VQ_HAVE_METRICS
    GTEST_SKIP() << "this build serves no metrics (no cpp-httplib)";
#endif
  }
  void start(const std::vector<std::string> &extra) {
    port_ = free_port(host_);
    std::vector<std::string> argv = {VQ_CLIENT_PATH, "--metrics",
                                     host_ + ":" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(controller_.address());
    client_ = std::make_unique<child_process>(argv);
    ASSERT_TRUE(controller_.accept_client());
    controller_.receive(frame('o', "my_session \"my comment\"").size());
    controller_.send(frame('s', "idle"));
  }
  void end() {
    client_->write_stdin("q\n");
    controller_.receive(frame('q').size());
    controller_.close_connection();
    EXPECT_EQ(client_->wait_exit(), 0) << client_->err().text();
  }
  fake_controller controller_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<child_process> client_;
};

TEST_F(MetricsServer, WithATokenOnlyARequestThatCarriesItIsAnswered) {
  temp_dir dir;
  start({"--metrics-token", write_file(dir, "token", "s3cret-token\n")});
  const struct {
    const char *p_headers;
    int status;
  } cases[] = {
      {"", 401},
      {"Authorization: Bearer wrong-token\r\n", 401},
      {"Authorization: Bearer s3cret-token-and-more\r\n", 401},
      {"Authorization: Basic s3cret-token\r\n", 401},
      {"Authorization: Bearer s3cret-token\r\n", 200},
  };
  for (const auto &c : cases)
    EXPECT_EQ(status_of(get(host_, port_, "/metrics", c.p_headers)), c.status)
        << c.p_headers;
  end();
}

TEST_F(MetricsServer, IsReadOnlyAndCountsWhatWentBothWays) {
  start({});
  controller_.send(frame('E', "no such pin"));
  ASSERT_TRUE(client_->out().wait_for("no such pin"));
  const std::string metrics = get(host_, port_, "/metrics");
  EXPECT_EQ(status_of(metrics), 200);
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(metrics.find("\nvq_frames_received_total 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nvq_frames_sent_total 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nvq_sent_bytes_total 28\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nvq_error_replies_total 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nvq_connection_up 1\n"), std::string::npos);
  // Nothing else is served, and no request reaches the controller.
  for (const char *p_request :
       {"POST /metrics HTTP/1.0\r\nContent-Length: 2\r\n\r\nq\n",
        "PUT / HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
        "GET /../../etc/passwd HTTP/1.0\r\n\r\n", "GET /image/last.png HTTP/1.0\r\n\r\n",
        "GET /command?line=q HTTP/1.0\r\n\r\n"})
    EXPECT_GE(status_of(http(host_, port_, p_request)), 400) << p_request;
  EXPECT_TRUE(controller_.silent(200ms));
  end();
}

// The pages of the run's stack by number, read from its files, are the
// images the live page showed.
TEST(MetricsStackPages, AreServedByNumberAsTheLastImageWas) {
#ifndef VQ_HAVE_METRICS
  GTEST_SKIP() << "this build serves no metrics (no cpp-httplib)";
#endif
  temp_dir dir;
  const std::string scenario = write_file(
      dir, "lapse.scn", "when i\n  timelapse 3 50\n  image 40 30 u16le bits=12\n");
  std::string address;
  auto sim = start_simulator(address, {"--scenario", scenario});
  ASSERT_TRUE(sim);
  std::string host;
  const int port = free_port(host);
  child_process client({VQ_CLIENT_PATH, "--metrics", host + ":" + std::to_string(port),
                        "--stack", dir.path() + "/run.tif", "--pixel", "u16le", "--bits",
                        "12", address});
  client.write_stdin("i\n");
  ASSERT_TRUE(client.out().wait_for_count("Got last line of image data", 3));
  const std::string last = get(host, port, "/image/last.png");
  EXPECT_EQ(status_of(last), 200);
  const auto body = [](const std::string &answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  EXPECT_TRUE(body(last).starts_with("\x89PNG\r\n\x1a\n"));
  ASSERT_TRUE(
      wait_until([&] { return status_of(get(host, port, "/image/3.png")) == 200; }));
  EXPECT_EQ(body(get(host, port, "/image/3.png")), body(last));
  EXPECT_EQ(body(get(host, port, "/image/1.png")), body(last));  // the same test pattern
  for (const char *p_path :
       {"/image/0.png", "/image/4.png", "/image/-1.png", "/image/x.png"})
    EXPECT_EQ(status_of(get(host, port, p_path)), 404) << p_path;
  client.write_stdin("q\n");
  EXPECT_EQ(client.wait_exit(), 0) << client.err().text();
}

// A client of the server that stops reading holds one of its threads only
// until the write bound, while the run and other requests go on.
TEST(MetricsSlowReader, IsDroppedAtTheBoundWhileTheRunGoesOn) {
#ifndef VQ_HAVE_METRICS
  GTEST_SKIP() << "this build serves no metrics (no cpp-httplib)";
#endif
  temp_dir dir;
  const std::string scenario =
      write_file(dir, "big.scn", "when i\n  image 3000 1500\n  send s \"done\"\n");
  std::string address;
  auto sim = start_simulator(address, {"--scenario", scenario});
  ASSERT_TRUE(sim);
  std::string host;
  const int port = free_port(host);
  child_process client(
      {VQ_CLIENT_PATH, "--metrics", host + ":" + std::to_string(port), address});
  client.write_stdin("i\n");
  ASSERT_TRUE(client.out().wait_for("done"));
  // The 4.5 MB PNG asked for 50 times on one kept connection and never read:
  // far more than the sockets' buffers hold, so the server's write blocks.
  fd_guard stalled(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ASSERT_EQ(connect(stalled.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  std::string requests;
  for (int i = 0; i < 50; i++)
    requests += "GET /image/last.png HTTP/1.1\r\nHost: h\r\n\r\n";
  write_all(stalled.get(), requests);
  // Meanwhile the run takes the next image and the server answers others.
  client.write_stdin("i\n");
  ASSERT_TRUE(client.out().wait_for_count("done", 2));
  EXPECT_EQ(status_of(get(host, port, "/metrics")), 200);
  // Past the bound (2 s) the server has given up: what is left to read
  // ends short of the image.
  std::this_thread::sleep_for(4s);
  size_t got = 0;
  bool closed = false;
  const auto give_up = clock_type::now() + deadline;
  char buffer[1 << 16];
  while (!closed && clock_type::now() < give_up) {
    pollfd p = {stalled.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(stalled.get(), buffer, sizeof buffer);
    closed = n <= 0;
    got += n > 0 ? static_cast<size_t>(n) : 0;
  }
  EXPECT_TRUE(closed) << "the server still writes to a client that stopped reading";
  EXPECT_LT(got, size_t{50} * 3000 * 1500) << "the stalled client got every answer";
  EXPECT_EQ(status_of(get(host, port, "/metrics")), 200);
  client.write_stdin("q\n");
  EXPECT_EQ(client.wait_exit(), 0) << client.err().text();
}

}  // namespace
