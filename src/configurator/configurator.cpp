/*
 * Completes the output block after reading: endpoints and update key come from the deployment
 * constants, the retention values from literals below.
 */
#include "configurator/configurator.h"

#include "deployment.h"

namespace ostrel::configurator {

void DefaultOutput(OutputConfig& output) {
  if (output.DataEndpoint.empty()) output.DataEndpoint = deployment::kDataEndpoint;
  if (output.Updater.Endpoint.empty()) output.Updater.Endpoint = deployment::kUpdateEndpoint;
  if (output.Updater.Keys.empty()) {
    output.Updater.Keys.push_back(
        {.KeyType = "ed25519", .KeyVal = {{"public", deployment::kUpdatePublicKey}}});
  }
  auto& retention = output.Retention;
  if (retention.StorePath.empty()) retention.StorePath = "/var/lib/ostrel-agent";
  // Zero doubles as "not set", so an explicit max_event of 0 also becomes 1000.
  if (retention.MaxEvent == 0) retention.MaxEvent = 1000;
  if (retention.SendTimeout.empty()) retention.SendTimeout = "2m";
  if (retention.RetryTimeout.empty()) retention.RetryTimeout = "5m,15m";
}

}  // namespace ostrel::configurator
