#pragma once

#include <httplib.h>

// Who is at the other end of a loopback connection: the kernel's socket table
// (sock_diag) names the user that owns the peer's socket, so a server can tell
// the program's own user's clients from other local users'.
namespace veldana::http::peer_user {

// Whether the socket's peer is a socket of this process's effective user on
// this machine. False when the kernel has no such socket (the peer is gone or
// not local) or cannot be asked.
bool is_own(socket_t sock);

} // namespace veldana::http::peer_user
