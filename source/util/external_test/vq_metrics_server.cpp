// The metrics server: cpp-httplib's server with bounded reads and writes,
// two worker threads and only GET routes.
#include "vq_metrics_server.h"

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "vq_clock.h"

namespace vq_metrics {

namespace {

// Serves the state of a run over HTTP: counters as text, a page that reloads itself, the last
// image and single stack pages as PNG. start binds the port and then listens on a thread of its
// own, while httplib's workers run the handlers. A request passes allowed first and then its
// route, which reads the shared run_watch and last_image or the stack's files. Asking for the page
// or the last image also marks it as viewed, which makes the image sink keep images more often.
// stop ends the listening and joins the thread.
constexpr int keep_alive_s = 2;  // an idle kept connection is closed after this
constexpr size_t keep_alive_requests = 100;
constexpr char metrics_type[] = "text/plain; version=0.0.4; charset=utf-8";

// For text between tags or inside double quotes; a single quote passes unchanged. Control
// characters other than tab become a blank, so a newline in a value cannot split a line. The cast
// to unsigned matters: with a signed char, bytes of UTF-8 letters would be negative and be blanked
// too.
std::string html_escaped(const std::string &text) {
  std::string out;
  for (char ch : text) {
    if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else if (ch == '&')
      out += "&amp;";
    else if (ch == '"')
      out += "&quot;";
    else if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t')
      out += ' ';
    else
      out += ch;
  }
  return out;
}

// Constant in time for tokens of one length: a guess learns nothing by its speed.
bool same_token(const std::string &given, const std::string &token) {
  if (given.size() != token.size()) return false;
  // Gathers the differing bits of every position instead of stopping at the first, so one unequal
  // byte anywhere leaves it nonzero.
  unsigned char differ = 0;
  for (size_t i = 0; i < token.size(); i++)
    differ |= static_cast<unsigned char>(given[i] ^ token[i]);
  return differ == 0;
}

// Escapes value alone; p_name and id go into the markup as they are, so pass fixed plain text for
// them.
void table_row(std::string &page, const char *p_name, const std::string &id,
               const std::string &value) {
  page += "<tr><th>";
  page += p_name;
  page += "</th><td id=\"" + id + "\">" + html_escaped(value) + "</td></tr>\n";
}

}  // namespace

// Success is judged by error being empty at the end, so the caller must pass it in empty. Only the
// first line counts: a blank one fails even when text follows below it.
bool read_token(const char *p_path, std::string &token, std::string &error) {
  FILE *p_file = fopen(p_path, "re");
  if (!p_file) {
    error = strerror(errno);
    return false;
  }
  // Room for the longest token, its newline and the terminating zero. A longer token still fills
  // one byte past the limit, which is how the size check below notices it.
  char line[token_max_bytes + 2];
  const bool got = fgets(line, sizeof line, p_file) != nullptr;
  fclose(p_file);
  token = got ? line : "";
  // Strips line ends, including those of CRLF files, and trailing blanks; leading blanks stay part
  // of the token.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' ||
                            token.back() == ' ' || token.back() == '\t'))
    token.pop_back();
  if (token.size() > token_max_bytes) error = "its token is longer than 4096 bytes";
  if (token.empty()) error = "it holds no token on its first line";
  return error.empty();
}

// Builds the page anew for each request. The counters are read one by one without a lock, so
// numbers on one page may be a frame apart.
std::string live_page(const vq_run_watch::run_watch &w, int64_t now_ms) {
  constexpr auto relaxed = std::memory_order_relaxed;
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(page_refresh_s) +
      "\">\n<title>vq_tamsil_external</title>\n"
      "<style>body{font-family:sans-serif;margin:1em}th{text-align:left;padding-right:1em}"
      "img{image-rendering:pixelated;max-width:100%;border:1px solid #888}"
      "pre{background:#eee;padding:.5em}</style></head><body>\n"
      "<h1>vq_tamsil_external</h1>\n<table>\n";
  // Negative before the first frame; the row below then shows words instead of the number
  // formatted here.
  const double since = w.seconds_since_frame(now_ms);
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f", since);
  table_row(page, "connection", "state", w.connected.load() ? "up" : "down");
  table_row(page, "run id", "run-id", w.run_id);
  table_row(page, "frames received", "frames-received",
            std::to_string(w.frames_received.load(relaxed)));
  table_row(page, "frames sent", "frames-sent",
            std::to_string(w.frames_sent.load(relaxed)));
  table_row(page, "images", "images", std::to_string(w.images_whole.load(relaxed)));
  table_row(page, "stack pages", "stack-pages",
            std::to_string(w.stack_pages.load(relaxed)));
  table_row(page, "E replies", "errors", std::to_string(w.error_replies.load(relaxed)));
  table_row(page, "seconds since the last frame", "since",
            since < 0 ? "no frame yet" : seconds);
  page += "</table>\n<h2>Last replies</h2>\n<pre id=\"replies\">";
  // Replies are escaped because they are arbitrary text placed inside the markup.
  for (const std::string &line : w.replies.last()) page += html_escaped(line) + "\n";
  page += "</pre>\n<h2>Last image</h2>\n";
  // The count goes into the image's address, so a new image gives a new address and the browser
  // fetches it again. The route itself ignores n and serves whatever is last at that moment.
  const uint64_t images = w.images_whole.load(relaxed);
  if (images > 0)
    page += "<img id=\"last\" alt=\"the last image\" src=\"/image/last.png?n=" +
            std::to_string(images) + "\">\n";
  else
    page += "<p id=\"last\">no image yet</p>\n";
  return page + "</body></html>\n";
}

// Holds watch and image by reference, so both must outlive it. Handlers capture this and run on
// other threads, so stop must have returned before it is destroyed.
class server_impl {
 public:
  server_impl(const vq_run_watch::run_watch &watch, const vq_live::last_image &image,
              std::string token, stack_pages pages)
      : watch_(watch),
        image_(image),
        token_(std::move(token)),
        pages_(std::move(pages)) {}

  bool start(const endpoint &where, std::string &error) {
    setup();
    // Binding apart from listening lets a bad address or a port in use be reported to the caller
    // before a thread exists. When the failure leaves no errno, it is reported as an address in
    // use.
    if (!http_.bind_to_port(where.address, where.port)) {
      error = strerror(errno ? errno : EADDRINUSE);
      return false;
    }
    try {
      // listen_after_bind blocks until stop is called, hence the separate thread.
      thread_ = std::thread([this] { http_.listen_after_bind(); });
    } catch (const std::system_error &e) {
      error = e.what();
      return false;
    }
    return true;
  }

  void stop() {
    // Must come before the join, which would otherwise wait for a listener that nobody ended.
    // After a failed start or an earlier stop the thread is not joinable, and the join is skipped.
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void setup() {
    // The server calls this when it starts listening and deletes the pool itself when done.
    http_.new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
    http_.set_read_timeout(read_timeout_s);
    http_.set_write_timeout(write_timeout_s);
    http_.set_keep_alive_timeout(keep_alive_s);
    http_.set_keep_alive_max_count(keep_alive_requests);
    http_.set_payload_max_length(0);
    // Runs before the routes, so a new route is covered by the method and token checks without
    // code of its own. Handled sends the refusal that allowed has filled in.
    http_.set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
          return allowed(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                            : httplib::Server::HandlerResponse::Handled;
        });
    // Does not call viewed: a scraper polling the counters does not make the sink keep more
    // images.
    http_.Get("/metrics", [this](const httplib::Request &, httplib::Response &response) {
      response.set_content(vq_run_watch::prometheus_text(watch_, vq_clock::now_ms()),
                           metrics_type);
    });
    http_.Get("/", [this](const httplib::Request &, httplib::Response &response) {
      // Opens the viewer window, within which the sink keeps every image rather than one a second.
      image_.viewed(vq_clock::now_ms());
      response.set_header("Cache-Control", "no-store");
      response.set_content(live_page(watch_, vq_clock::now_ms()),
                           "text/html; charset=utf-8");
    });
    http_.Get("/image/last.png", [this](const httplib::Request &,
                                        httplib::Response &response) {
      image_.viewed(vq_clock::now_ms());
      // Holding the pointer keeps the image alive while it is encoded, even when the sink
      // publishes a newer one.
      const std::shared_ptr<const vq_live::raw_image> p_image = image_.get();
      if (!p_image) {
        response.status = 404;
        response.set_content("no image yet\n", "text/plain");
        return;
      }
      response.set_header("Cache-Control", "no-store");
      // Scaling and encoding happen here on the worker, once per request, so the receiving side
      // never waits for them.
      response.set_content(vq_live::encode_png(vq_live::to_gray(*p_image)), "image/png");
    });
    // At most nine digits, so the largest number, 999999999, still fits an int. Number 0 matches
    // too and gets a 404 from read_stack_page.
    http_.Get(R"(/image/([0-9]{1,9})\.png)",
              [this](const httplib::Request &request, httplib::Response &response) {
                stack_page(atoi(request.matches[1].str().c_str()), response);
              });
  }

  // Page n of the stack, read from its files.
  void stack_page(int n, httplib::Response &response) const {
    vq_live::gray_image page;
    // This text is sent when no stack path is set; otherwise read_stack_page overwrites it with
    // its own reason.
    std::string error = "the run writes no stack (--stack)";
    if (pages_.path.empty() || !vq_live::read_stack_page(pages_.path, n, pages_.pixel,
                                                         pages_.bits, page, error)) {
      response.status = 404;
      response.set_content(error + "\n", "text/plain");
      return;
    }
    response.set_content(vq_live::encode_png(page), "image/png");
  }

  // Only GET and HEAD, and with a token only a request that carries it.
  bool allowed(const httplib::Request &request, httplib::Response &response) const {
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
      response.set_header("Allow", "GET, HEAD");
      return false;
    }
    // An empty token turns the check off and lets each GET or HEAD through.
    if (token_.empty()) return true;
    const std::string given = request.get_header_value("Authorization");
    // The prefix is 7 characters long and must match exactly, case included. Without the header,
    // given is empty and the request ends in the 401 below.
    if (given.rfind("Bearer ", 0) == 0 && same_token(given.substr(7), token_))
      return true;
    response.status = 401;
    response.set_header("WWW-Authenticate", "Bearer");
    response.set_content("a token is needed\n", "text/plain");
    return false;
  }

  const vq_run_watch::run_watch &watch_;
  const vq_live::last_image &image_;
  const std::string token_;
  const stack_pages pages_;
  httplib::Server http_;
  std::thread thread_;
};

metrics_server::metrics_server(const vq_run_watch::run_watch &watch,
                               const vq_live::last_image &image, std::string token,
                               stack_pages pages)
    : p_impl_(std::make_unique<server_impl>(watch, image, std::move(token),
                                            std::move(pages))) {}

// Stops first because destroying a std::thread that is still joinable ends the whole process.
metrics_server::~metrics_server() {
  stop();
}

bool metrics_server::start(const endpoint &where, std::string &error) {
  return p_impl_->start(where, error);
}

void metrics_server::stop() {
  if (p_impl_) p_impl_->stop();
}

}  // namespace vq_metrics
