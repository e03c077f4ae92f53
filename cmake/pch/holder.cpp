// Empty translation unit: its target only carries the shared precompiled header (see
// cmake/PayloadPch.cmake).
