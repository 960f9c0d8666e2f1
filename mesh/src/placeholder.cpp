// Keeps the mesh library non-empty while its first sources are written.
namespace mesh {}
