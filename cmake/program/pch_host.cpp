// Compiled only to build the programs' precompiled headers (cmake/PayloadBuild.cmake).
