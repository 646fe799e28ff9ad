#pragma once

namespace rz::fakes {

// Shuts down every connected socket of this process whose local port is
// `port`: the connections a server on that port accepted. cpp-httplib's
// stop() otherwise waits out the keep-alive time of each idle connection
// that a client (such as the program's pooled HTTP handles) keeps open.
void shutdown_accepted(int port);

}  // namespace rz::fakes
