#pragma once

namespace rz::fakes {

// Shuts down every connected socket of this process whose local port is
// `port`: the connections a server on that port accepted. cpp-httplib's
// stop() otherwise waits out the keep-alive time of each idle connection
// that a client (such as the program's pooled HTTP handles) keeps open.
void shutdown_accepted(int port);

// Closes the connection that a server on `port` accepted from the client's
// `peer_port`, as a server that broke on a request would: the client reads
// its end. The descriptor then leads nowhere (the null device), so that what
// the server still writes on it fails without a signal.
void close_accepted(int port, int peer_port);

// Whether the client on `peer_port` of a connection that a server on
// `port` accepted has closed or reset it (a request read whole, its client
// gone). False when no such connection is found.
bool accepted_gone(int port, int peer_port);

// The sockets of this process connected to a server on `port`, whatever
// their connection's state: the connections a client holds.
int connections_to(int port);

}  // namespace rz::fakes
