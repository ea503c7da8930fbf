#include "service/run.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/password_file.h"
#include "auth/sign_in.h"
#include "base/format.h"
#include "cli/config.h"
#include "logger/global.h"
#include "logger/syslog.h"
#include "metrics/metrics.h"
#include "pg/pool.h"
#include "rest/context.h"
#include "rest/http.h"
#include "rest/json_response_tool.h"
#include "service/mask_password.h"
#include "store/store.h"
#include "web/routing/dispatcher.h"
#include "web/handlers/handlers.h"
#include "web/handlers/health.h"
#include "web/pages/pages.h"
#include "web/routing/routes.h"
#include "web/routing/security_headers.h"
#include "web/server/server.h"
#include "web/pages/vendor_assets.h"

namespace velmoria::service {

namespace {

// The closings that run arranged, run in reverse order when it returns.
class Closings {
 public:
  Closings() = default;
  Closings(const Closings&) = delete;
  Closings& operator=(const Closings&) = delete;
  ~Closings() {
    for (auto it = closings_.rbegin(); it != closings_.rend(); ++it) (*it)();
  }
  void Arrange(std::function<void()> close) { closings_.push_back(std::move(close)); }

 private:
  std::vector<std::function<void()>> closings_;
};

}  // namespace

void RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logger::Log()->Warning("raising the open files limit: %s", std::strerror(errno));
  }
}

int run(std::span<const std::string> argv) {
  using logger::Log;
  const std::string name = argv.empty() ? std::string() : argv[0];
  cli::Config& config = cli::config;
  // Declared before the closings, which use it, so that it outlives them.
  std::unique_ptr<logger::SyslogLogger> syslogLogger;
  Closings closings;

  // Process initialisation, before any option is read: the JSON responder
  // and the four page templates. The templates are embedded at build time,
  // so a failure here is a build defect; the service never runs without
  // one of its pages.
  rest::InitResponder();
  if (Error err = web::CompileTemplates(); !err.ok()) {
    cli::WriteStderr(Format("%s: %s\n", name, err));
    return 70;
  }

  // 1. Options.
  const cli::ReadFlagsOutcome flags = cli::readFlags(argv, &config);
  if (flags.rejected) return 2;
  if (!flags.error.ok()) {
    cli::WriteStderr(flags.error.message() + "\n");
    cli::usage(name);
    return 1;
  }

  // With --vendor-assets the pages load their browser libraries from the
  // service instead of the CDN. Like the templates, the files are embedded
  // at build time: a failure is a build defect.
  if (config.VendorAssets) {
    if (Error err = web::ServeVendorAssets(); !err.ok()) {
      cli::WriteStderr(Format("%s: %s\n", name, err));
      return 70;
    }
  }

  // 2. Logger. The syslog logger becomes the current one at once, connected
  // or not; it is put back to standard output after its closing.
  if (config.Logger.Syslog) {
    auto [created, err] =
        logger::NewSyslogLogger(config.Logger.SyslogName, kSyslogPriority);
    syslogLogger = std::move(created);
    logger::SetLog(syslogLogger.get());
    if (!err.ok()) {
      logger::SetLog(nullptr);
      cli::WriteStderr(Format("%s: %s\n", name, err));
      return 2;
    }
    closings.Arrange([&syslogLogger] {
      (void)Log()->Close();
      logger::SetLog(nullptr);
      syslogLogger.reset();
    });
  }

  // 3. Threshold: Emerg to Notice are written, Info and Debug dropped.
  Log()->MinLevel(logger::kNotice);

  // Sign-in (--users): the password file is read once, now, before the
  // store is opened; a file that cannot be used ends the process as a
  // command-line error would.
  std::unique_ptr<auth::SignIn> signIn;
  if (!config.UsersPath.empty()) {
    auto entries = auth::ReadPasswordFile(config.UsersPath);
    if (!entries.error.ok()) {
      Log()->Crit("--users: %s", entries.error);
      return 2;
    }
    auto created = auth::SignIn::Create(std::move(entries.value), config.EditorNames,
                                        config.UsersPath);
    if (!created.error.ok()) {
      Log()->Crit("%s", created.error);
      return 2;
    }
    signIn = std::move(created.value);
  }

  // Every connection takes a descriptor: the soft limit the service was
  // started with (often 1024) is raised to the hard one.
  RaiseOpenFilesLimit();

  // 4. Store.
  if (Error err = store::Open(config.StorePath); !err.ok()) {
    Log()->Crit("%s", err);
    return 3;
  }
  closings.Arrange([] { (void)store::Close(); });
  store::SetCommitObserver([](bool committed, std::chrono::nanoseconds took) {
    metrics::Global().RecordStoreCommit(committed, took);
  });

  // 5. Database. The pool is closed also when only the ping failed: it was
  // opened, and nothing else will close it before the process ends.
  closings.Arrange([] {
    if (pg::db) pg::db->Close();
  });
  // The client's message may quote the connection string's password (see
  // mask_password.h): it is masked before it reaches the log.
  if (Error err = pg::dial(config.Database.Pq); !err.ok()) {
    Log()->Crit("%s", MaskPassword(err.message(), config.Database.Pq));
    return 4;
  }
  // The pool keeps one idle connection unless --db-idle keeps more.
  if (config.Database.IdleConns != 1) pg::db->SetMaxIdleConns(config.Database.IdleConns);
  pg::db->SetWaitObserver([](std::chrono::nanoseconds waited) {
    metrics::Global().RecordPoolWait(waited);
  });
  // The health check pings on a connection of its own (web/handlers/health.h).
  web::ConfigureHealth(config.Database.Pq);

  // 6. Listening socket. The route table goes into the server's default
  // dispatcher (step 8); building it has no effect outside this function,
  // so it is built here, where the server that holds it is made.
  // Requests that name a foreign host are answered by the error page.
  // Every answer carries the security headers (web/routing/security_headers.h).
  web::Server server(web::ServiceHandler(signIn.get()),
                     web::ServerOptions{
                         .extraHosts = config.AllowHostNames,
                         .hostRefused = rest::Wrap(web::handleHostRefused),
                         .answerHeaders = web::SecurityHeaders(config.VendorAssets),
                         .timeouts = web::HttpTimeouts{}.Scaled(config.TimeScale),
                     });
  if (Error err = server.Listen(config.Listen); !err.ok()) {
    Log()->Crit("%s", err);
    return 5;
  }

  // 7.
  Log()->Notice("Start serving");

  // 9. Serve until serving fails.
  Error served = server.Serve();
  // Serving has ended and the I/O threads have stopped, but their contexts,
  // with the requests still waiting in them, live until `server` goes. The
  // pool is closed now, while they exist: report views waiting for a
  // connection are completed into those contexts and destroyed with them.
  // (Were a context destroyed first, the pool would drop its waiters at the
  // context's shutdown; see pg/pool.h. The closing arranged above then
  // finds the pool closed.)
  if (pg::db) pg::db->Close();
  if (!served.ok()) {
    Log()->Crit("%s", served);
    return 6;
  }
  return 0;
}

}  // namespace velmoria::service
