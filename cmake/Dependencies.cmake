# Third-party packages, found once for the whole tree. Modules link the imported targets they need.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)              # CMake's find module; must come before gRPC
find_package(gRPC CONFIG REQUIRED)
find_package(PahoMqttCpp CONFIG REQUIRED)
find_package(rabbitmq-c CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)            # header-only use: Boost::headers
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)             # TLS on the outbound links
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RDKAFKA   REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(RDKAFKAXX REQUIRED IMPORTED_TARGET rdkafka++)
pkg_check_modules(HTTPLIB   REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PROFILER  REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(TCMALLOC  IMPORTED_TARGET libtcmalloc)
