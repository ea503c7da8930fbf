// Benchmark server: answers every GET with the same fixed page held in
// memory, through the same dispatcher, router and server the service uses.
//
//   web_static_bench ADDR PAGE_FILE
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "rest/context.h"
#include "web/routing/dispatcher.h"
#include "web/routing/router.h"
#include "web/server/server.h"

// The exit status says where a run ended: 2 for wrong arguments, 1 for a refused route, 5 for a
// failed listen and 6 once Serve has returned.
int main(int argc, char** argv) {
  using namespace velmoria;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDR PAGE_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Read once, before listening, so no request touches the disk; the handler's capture shares
  // ownership of this one string.
  auto page = std::make_shared<const std::string>(ss.str());
  web::Router router;
  Error err = router.Handle("GET", "/{file:.+}", {},
                            rest::Wrap([page](rest::Context ctx) -> boost::asio::awaitable<void> {
                              ctx.Writer.Header().Set("Content-Type", "text/html; charset=utf-8");
                              ctx.Writer.Write(*page);
                              co_return;
                            }));
  if (!err.ok()) return 1;
  web::Server server(web::NewDispatcher(router.AsHandler()));
  if (err = server.Listen(argv[1]); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 5;
  }
  std::printf("listening on %s\n", server.Addr().c_str());
  // Into a pipe or file stdout is fully buffered, so without the flush a script waiting for this
  // line would not see it while Serve runs.
  std::fflush(stdout);
  err = server.Serve();
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 6;
}
