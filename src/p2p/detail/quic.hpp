#pragma once
// Internal: the QUIC machinery under the public endpoint, the one place that calls ngtcp2.
//
// Structure after ngtcp2's examples (client.cc and server.cc): a ConnCore owns the ngtcp2_conn,
// its GnuTLS session and the ngtcp2_crypto_conn_ref; the C callbacks forward to members; every
// failure path sends a proper close built from last_error_. After every input (datagrams, a
// timer, a write or a read by the application) the connection is pumped: ngtcp2 writes packets
// until it has nothing more or the send quantum is used, and one timer is re-armed from
// ngtcp2_conn_get_expiry. Datagrams are routed by destination connection id.
//
// Locking: one mutex per endpoint (shared with its connections and streams) guards all of this
// state and every ngtcp2 and GnuTLS call. Members named *_locked expect it held; the others
// take it. Wakes go out through WaitLists, which resume tasks on their own executors.
//
// The cores live in their own files: stream_core, conn_core (the connection, its packets and
// its timer; its streams' operations in stream_core.cpp) and endpoint_core; quic_common holds
// what they share.

#include <memory>

#include "p2p/detail/endpoint_core.hpp"

namespace ostrel::p2p::detail {

// What the public handles hold. Dropping the last EndpointHandle closes the endpoint; dropping
// the last ConnHandle closes the connection.
struct EndpointHandle {
  std::shared_ptr<EndpointCore> core;
  ~EndpointHandle();
};

struct ConnHandle {
  std::shared_ptr<EndpointHandle> endpoint;
  std::shared_ptr<ConnCore> core;
  ~ConnHandle();
};

}  // namespace ostrel::p2p::detail
