// Every numeric limit and deadline of the sidecar in one table, grouped by purpose: the host
// link's frame sizes, buffers and threads, queue lengths and the routing budget, request bounds,
// the transport budgets of each purpose, and the timers. Constants only; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace p2p {

// ---- Host-link frames ---------------------------------------------------------------------

inline constexpr std::size_t kFrameHeaderBytes = 5;   // 4-byte big-endian length, 1-byte type
inline constexpr std::size_t kStreamIdBytes = 4;      // the stream id that opens a data body
inline constexpr std::size_t kMaxControlBody = 65536;  // largest control body, either direction
inline constexpr std::size_t kMaxDataBody = 65536;     // largest data body, stream id included
inline constexpr std::size_t kMaxDataPayload = kMaxDataBody - kStreamIdBytes;  // 65532
inline constexpr int kMaxJsonDepth = 127;  // deepest nesting the JSON reader takes (outermost: 1)

// ---- Host-link buffers and threads --------------------------------------------------------

// Standard input is read ahead into a ring of this size while frames are taken out of it.
inline constexpr std::size_t kStdinRingBytes = 1024 * 1024;
// The stdin reader waits for this much free ring before its next read (not woken per frame).
inline constexpr std::size_t kStdinMinReadRoom = 128 * 1024;
// Pipe capacity asked for standard input (unprivileged default of /proc/sys/fs/pipe-max-size).
inline constexpr std::size_t kStdinPipeBytes = 1024 * 1024;
// The stdout writer takes up to this many queued frames for one gathered write.
inline constexpr std::size_t kStdoutBatchFrames = 64;
// Threads that run the blocking reads and writes of standard input and output.
inline constexpr int kBlockingThreads = 2;
// Worker threads of the io_context on which every task runs.
inline constexpr int kWorkerThreads = 2;

// ---- Memory -------------------------------------------------------------------------------

// Heaps the allocator keeps for all threads together (see tune_allocator).
inline constexpr int kMallocArenas = 1;
// Blocks up to this size come from the heap, not from mmap (see tune_allocator).
inline constexpr int kMallocMmapThresholdBytes = 1 << 20;
// Freed heap the allocator keeps for reuse before it gives memory back to the kernel.
inline constexpr int kMallocTrimThresholdBytes = 16 << 20;

// ---- Queues and routing -------------------------------------------------------------------

// Encoded frames the FrameQueue holds before its senders wait.
inline constexpr std::size_t kFrameQueueCapacity = 1024;
// Payload bytes a stream may have queued and not yet taken by its writer (the routing budget).
inline constexpr std::uint64_t kMaxQueuedStreamBytes = 4194304;

// ---- Log ----------------------------------------------------------------------------------

// The log file is rotated when a line would take it beyond this many bytes.
inline constexpr std::uint64_t kLogRotateBytes = 1048576;

// ---- "endpoint.open" request bounds -------------------------------------------------------

inline constexpr std::size_t kMaxNameBytes = 160;      // endpoint name
inline constexpr std::size_t kMaxTeamIdBytes = 128;    // the id after "team:" in a purpose
inline constexpr std::size_t kMaxAlpns = 8;            // entries of "alpns"
inline constexpr std::size_t kMaxRelays = 3;           // entries of "relays"
inline constexpr std::size_t kMaxRelayUrlBytes = 512;  // one relay URL as given
inline constexpr std::size_t kMaxAlpnVersionDigits = 4;  // versions 1 to 9999, no leading zero

// ---- "allow.set" request bounds -----------------------------------------------------------

inline constexpr std::size_t kMaxAllowPeers = 4096;  // entries of "peers"
inline constexpr std::size_t kMaxPeerAlpns = 8;      // "alpns" of one peer entry

// ---- "dial" request bounds ----------------------------------------------------------------

inline constexpr std::size_t kMaxDialAlpns = 8;  // string entries of "alpns" looked at
inline constexpr std::size_t kMaxDialAddrs = 8;  // entries of "addrs" looked at

// ---- Connection budgets by purpose ----------------------------------------------------------

// Connection records plus pending set-ups an endpoint may have.
inline constexpr std::uint64_t kOwnConnBudget = 16;
inline constexpr std::uint64_t kTeamConnBudget = 64;
// Connections admitted only through the pairing switch, open at once on one endpoint.
inline constexpr std::uint64_t kMaxPairedConns = 4;
// Validated direct attempts one remote IP address may make within kSourceWindow.
inline constexpr std::uint32_t kOwnAttemptsPerAddress = 20;
inline constexpr std::uint32_t kTeamAttemptsPerAddress = 0;
// The fixed window of a remote address's attempt count, from its first counted attempt.
inline constexpr std::chrono::seconds kSourceWindow{60};
// Remote addresses the attempt table holds after a sweep before every attempt is refused.
inline constexpr std::size_t kMaxSources = 4096;

// ---- Transport budgets by purpose ---------------------------------------------------------

inline constexpr std::chrono::milliseconds kIdleTimeout{60000};      // every connection
inline constexpr std::chrono::seconds kKeepAliveInterval{20};        // every connection
inline constexpr std::uint64_t kOwnPeerBidiStreams = 16;             // streams a peer may open
inline constexpr std::uint64_t kTeamPeerBidiStreams = 4;
inline constexpr std::uint64_t kOwnStreamReceiveWindow = 0x400000;   // bytes per stream
inline constexpr std::uint64_t kTeamStreamReceiveWindow = 0x40000;
inline constexpr std::uint64_t kOwnConnectionReceiveWindow = 0x1000000;  // bytes per connection
inline constexpr std::uint64_t kTeamConnectionReceiveWindow = 0x100000;
// How often the local-network lookup of an own endpoint queries.
inline constexpr std::chrono::milliseconds kLocalNetworkQueryInterval{700};

// ---- Stream budgets by purpose ----------------------------------------------------------

// Host-opened streams one connection may have at once.
inline constexpr std::uint32_t kOwnHostStreamsPerConn = 16;
inline constexpr std::uint32_t kTeamHostStreamsPerConn = 4;
// Largest plain-frame body a peer may send on a stream.
inline constexpr std::uint32_t kOwnMaxPlainFrame = 1048576;
inline constexpr std::uint32_t kTeamMaxPlainFrame = 65536;
// Segmented frames: all segments of one frame together, segments per frame, one segment, and
// segmented frames per stream and direction over the stream's life.
inline constexpr std::uint64_t kOwnMaxSegmentedTotal = 8388608;
inline constexpr std::uint64_t kTeamMaxSegmentedTotal = 1048576;
inline constexpr std::uint32_t kOwnMaxSegments = 64;
inline constexpr std::uint32_t kTeamMaxSegments = 10;
inline constexpr std::uint32_t kOwnMaxSegmentLen = 1048576;
inline constexpr std::uint32_t kTeamMaxSegmentLen = 262144;
inline constexpr std::uint32_t kMaxSegmentedFrames = 1;
// Most lengths one "stream.segments" command may list.
inline constexpr std::size_t kMaxAnnouncedSegments = 255;
// Most bytes a stream reader takes from the peer in one read (one data frame's payload).
inline constexpr std::size_t kStreamReadBytes = 65532;
// Strikes (stream-format violations) a connection survives; the next one closes it.
inline constexpr std::uint32_t kMaxStrikes = 2;

// ---- Timers -------------------------------------------------------------------------------

// The whole handshake of an accepted attempt, after-handshake check included.
inline constexpr std::chrono::seconds kIncomingHandshakeTimeout{10};
// A dial, from the connect to the end of its handshake.
inline constexpr std::chrono::seconds kDialTimeout{15};
// Opening a host stream, until the peer allows it.
inline constexpr std::chrono::seconds kStreamOpenTimeout{2};

// How long the host has for its hello once the sidecar's hello is queued.
inline constexpr std::chrono::seconds kHelloTimeout{10};
// How often the refusal reporter empties the endpoints' recent refusal counts.
inline constexpr std::chrono::seconds kRefusalReportPeriod{60};
// How long "endpoint.close" waits for the library endpoint to close before it reports.
inline constexpr std::chrono::milliseconds kEndpointCloseWait{800};
// Shutdown: one deadline for all endpoint closes together, then the wait for the writer.
inline constexpr std::chrono::milliseconds kEndpointCloseDeadline{1000};
inline constexpr std::chrono::milliseconds kWriterWait{300};
// The exit watchdog ends the process this long after the shutdown starts.
inline constexpr std::chrono::milliseconds kExitWatchdogDelay{1800};

}  // namespace p2p
