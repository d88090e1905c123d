/*
 * Logs the token usage it is given and either remembers it or hands it on. InformationalAccounting
 * appends records to a vector that its mutex guards, and its totals are summed from that vector on
 * every call. BillingGradeAccounting holds no records and passes each one to the function it was
 * constructed with.
 */
#include "common/log.hpp"
#include "platform/providers/seams.hpp"

namespace kav::providers {
namespace {
constexpr std::string_view LOGGER = "kav.providers";
}  // namespace

void InformationalAccounting::record_usage(std::string_view model, int64_t input_tokens, int64_t output_tokens,
                                           std::optional<int64_t> tenant_id) {
  {
    // The lock covers only the append, so logging does not hold up other threads.
    std::lock_guard lk(mu_);
    records_.push_back({std::string(model), input_tokens, output_tokens, tenant_id});
  }
  log_info(LOGGER, "Token usage (informational): model=" + std::string(model) +
                       " input=" + std::to_string(input_tokens) + " output=" + std::to_string(output_tokens));
}

std::vector<UsageRecord> InformationalAccounting::records() const {
  // Returns a copy, so the caller can walk it while other threads keep recording.
  std::lock_guard lk(mu_);
  return records_;
}

int64_t InformationalAccounting::total_input() const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& r : records_) n += r.input_tokens;
  return n;
}

int64_t InformationalAccounting::total_output() const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& r : records_) n += r.output_tokens;
  return n;
}

void BillingGradeAccounting::record_usage(std::string_view model, int64_t input_tokens, int64_t output_tokens,
                                          std::optional<int64_t> tenant_id) {
  log_info(LOGGER, "Token usage (billing): tenant=" + (tenant_id ? std::to_string(*tenant_id) : std::string("None")) +
                       " model=" + std::string(model) + " input=" + std::to_string(input_tokens) +
                       " output=" + std::to_string(output_tokens));
  // Without a sink the usage is only logged.
  if (record_) record_(UsageRecord{std::string(model), input_tokens, output_tokens, tenant_id});
}

}  // namespace kav::providers
