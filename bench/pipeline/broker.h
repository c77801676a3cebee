// The broker the pipeline benchmark's own clients connect to, from the environment the run script sets:
// MQTT_HOST (default 127.0.0.1), MQTT_PORT, MQTT_USER and MQTT_PASSWORD. The password comes from the
// environment, never from the command line, so it does not show in the process list.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <mqtt/async_client.h>

namespace pipelinebench {

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// A connected client (MQTT 3.1.1, clean session, as the driver connects); throws mqtt::exception when the
// broker cannot be reached or refuses the login.
inline std::unique_ptr<mqtt::async_client> ConnectFromEnv() {
  // Room for a QoS 1 window of thousands of unacknowledged messages (the client refuses more than its
  // buffer and in-flight limits allow).
  mqtt::create_options create(MQTTVERSION_3_1_1);
  create.set_max_buffered_messages(1 << 20);
  auto client = std::make_unique<mqtt::async_client>(
      "tcp://" + EnvOr("MQTT_HOST", "127.0.0.1") + ":" + EnvOr("MQTT_PORT", "1883"), "", create, nullptr);
  auto opts = mqtt::connect_options_builder()
                  .mqtt_version(MQTTVERSION_3_1_1)
                  .max_inflight(65535)
                  .clean_session(true)
                  .user_name(EnvOr("MQTT_USER", ""))
                  .password(EnvOr("MQTT_PASSWORD", ""))
                  .finalize();
  client->connect(opts)->wait();
  return client;
}

}  // namespace pipelinebench
