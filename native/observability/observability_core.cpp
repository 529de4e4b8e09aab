/*
 * Validates log and histogram inputs and stamps each with the wall clock when it brings no
 * timestamp. It then appends it to one of two deques, which trim() cuts back to the retention
 * bound after every store. A histogram record holds one sample: its bounds text is the cached
 * bounds_json_ and its counts array has a single 1, so count is 1 and sum, min and max all equal
 * the value. record_log and record_histogram return the back of the queue after append_log or
 * append_histogram, and record_pubsub_publish stores its three records through the same two
 * appenders.
 */
#include "observability/observability_core.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "support/text.hpp"

namespace tarnwick {
namespace {

// Upper bounds the constructor copies into buckets_ until set_buckets replaces them.
constexpr std::array<double, 9> kDefaultBuckets = {0.001, 0.005, 0.01, 0.05, 0.1,
                                                   0.5,   1.0,   5.0,  10.0};

// Only the first and last characters of the trimmed text are checked; the inside is not parsed, so
// " {x} " passes.
Status validate_json_object_text(std::string_view label, std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.front() != '{' || trimmed.back() != '}') {
    return Error::value(std::string(label) + " must be a JSON object string");
  }
  return {};
}

// {0.001, 1.0} gives "[0.001,1]".
std::string bounds_json(const std::vector<double>& bounds) {
  std::string out = "[";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i > 0) out += ',';
    out += shortest_decimal(bounds[i]);
  }
  out += ']';
  return out;
}

// One sample: a 1 at the first bound not below it, or in the overflow slot.
std::string bucket_counts_json(const std::vector<double>& bounds, double value) {
  // Starts at the overflow slot, so a value above every bound lands there. With bounds {1,5},
  // value 3 gives "[0,1,0]", 7 gives "[0,0,1]", and 5 gives "[0,1,0]" because a value equal to a
  // bound counts in it.
  std::size_t hit = bounds.size();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (value <= bounds[i]) {
      hit = i;
      break;
    }
  }
  std::string out = "[";
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    if (i > 0) out += ',';
    out += i == hit ? '1' : '0';
  }
  out += ']';
  return out;
}

}  // namespace

std::uint64_t wall_clock_ns() {
  timespec now{};
  // A failed clock read and a time before the epoch both give 0.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  std::uint64_t ns = 0;
  // Seconds times 10^9 plus nanoseconds; either step overflowing saturates the result.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(now.tv_sec), 1'000'000'000ULL, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::uint64_t>(now.tv_nsec), &ns)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return ns;
}

std::string shortest_decimal(double value) {
  // The digits come from the scientific form: the fixed form of a value
  // past 2^53 has no fraction to shorten, so it spells out the binary value
  // exactly (99999999999999991611392 for 1e23) instead of the shortest
  // digits that read back as the same double.
  char buffer[32];  // "-d.dddddddddddddddde-ddd" at most
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // Every caller in this file passes a finite value.
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) throw InvariantFailure("decimal text does not fit its buffer");
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading '+', so "e+03" must lose it first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string out;
  std::string digits;
  // Keeps the minus sign and drops the point, leaving only the significant digits.
  for (const char c : text.substr(0, e)) {
    if (c == '-') {
      out += c;
    } else if (c != '.') {
      digits += c;
    }
  }
  // Digits before the decimal point; the first digit stands for 10^exponent.
  const long point = 1L + exponent;
  const long count = static_cast<long>(digits.size());
  // 1.5e-7: digits "15", point -6, giving "0." plus six zeros plus "15", that is "0.00000015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string json_string_body(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight spare bytes leave room for a few escapes before the string reallocates.
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    // clang-format off
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // clang-format on
      default: {
        // Converted to unsigned so bytes of 0x80 and above are not taken as negative; they are
        // copied unchanged.
        const auto byte = static_cast<unsigned char>(ch);
        // A raw control character would make the text unreadable as JSON.
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += ch;
        }
      }
    }
  }
  return out;
}

// bounds_json_ is built from buckets_, so buckets_ must stay declared before it for the member to
// be filled first.
ObservabilityRuntimeCore::ObservabilityRuntimeCore(std::uint64_t retained_records)
    : buckets_(kDefaultBuckets.begin(), kDefaultBuckets.end()),
      bounds_json_(bounds_json(buckets_)),
      retained_records_(retained_records) {}

Result<ObservabilityRuntimeCore> ObservabilityRuntimeCore::make(std::uint64_t retained_records) {
  // With a bound of zero, trim() would empty each queue right after a store, and record_log and
  // record_histogram then read back().
  if (retained_records == 0) return Error::value("retained_records must be positive");
  return ObservabilityRuntimeCore(retained_records);
}

void ObservabilityRuntimeCore::trim() {
  while (metrics_.size() > retained_records_) metrics_.pop_front();
  while (logs_.size() > retained_records_) logs_.pop_front();
}

Status ObservabilityRuntimeCore::append_log(LogInput&& input) {
  // Every check runs before anything is stored, so a rejected input changes neither the queue nor
  // the counter.
  if (auto s = validate_nonblank_text("severity_text", input.severity_text); !s) return s;
  if (auto s = validate_nonblank_text("logger_name", input.logger_name); !s) return s;
  if (auto s = validate_json_object_text("attributes_json", input.attributes_json); !s) return s;
  // A given timestamp is kept as it is, even 0.
  const std::uint64_t timestamp = input.timestamp_ns ? *input.timestamp_ns : wall_clock_ns();
  logs_.push_back({std::move(input.severity_text), std::move(input.logger_name),
                   std::move(input.body), std::move(input.file_path),
                   std::move(input.attributes_json), timestamp, input.line_number});
  ++logs_recorded_;
  trim();
  return {};
}

Status ObservabilityRuntimeCore::append_histogram(HistogramInput&& input) {
  if (auto s = validate_nonblank_text("metric name", input.name); !s) return s;
  if (auto s = validate_json_object_text("attributes_json", input.attributes_json); !s) return s;
  // The value becomes sum, min and max and picks the bucket, so NaN or an infinity is refused.
  if (!std::isfinite(input.value)) return Error::value("histogram value must be finite");
  const std::uint64_t timestamp = input.timestamp_ns ? *input.timestamp_ns : wall_clock_ns();
  // The fields follow the record: name, unit, bounds, counts, attributes, timestamp, count 1, then
  // the sample as sum, min and max.
  metrics_.push_back({std::move(input.name), std::move(input.unit), bounds_json_,
                      bucket_counts_json(buckets_, input.value), std::move(input.attributes_json),
                      timestamp, 1, input.value, input.value, input.value});
  ++metrics_recorded_;
  trim();
  return {};
}

Result<LogRecordEnvelopeCore> ObservabilityRuntimeCore::record_log(LogInput input) {
  if (auto s = append_log(std::move(input)); !s) return s.error();
  return logs_.back();
}

Result<MetricHistogramRecordCore> ObservabilityRuntimeCore::record_histogram(HistogramInput input) {
  if (auto s = append_histogram(std::move(input)); !s) return s.error();
  return metrics_.back();
}

Status ObservabilityRuntimeCore::set_buckets(std::vector<double> bounds) {
  if (bounds.empty()) return Error::value("buckets must not be empty");
  for (const double b : bounds) {
    if (!std::isfinite(b)) return Error::value("buckets must be finite");
  }
  // Only a decrease is refused, so equal neighbours such as {1,1,2} are accepted.
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    if (bounds[i] < bounds[i - 1]) return Error::value("buckets must be sorted");
  }
  // Built before the move, while `bounds` still holds the values. Records already stored keep the
  // bounds text they were made with.
  bounds_json_ = bounds_json(bounds);
  buckets_ = std::move(bounds);
  return {};
}

Status ObservabilityRuntimeCore::record_pubsub_publish(std::string_view topic,
                                                       std::uint64_t payload_bytes,
                                                       std::uint64_t delivered_subscribers) {
  // The topic a"b gives {"topic":"a\"b"}. The same text is copied into both histograms and moved
  // into the log last.
  std::string attributes = "{\"topic\":\"" + json_string_body(topic) + "\"}";
  if (auto s =
          append_histogram({"tarnwick.pubsub.publish.payload_bytes",
                            static_cast<double>(payload_bytes), "By", attributes, std::nullopt});
      !s) {
    return s;
  }
  if (auto s = append_histogram({"tarnwick.pubsub.publish.delivered_subscribers",
                                 static_cast<double>(delivered_subscribers), "{subscriber}",
                                 attributes, std::nullopt});
      !s) {
    return s;
  }
  std::string body = "published topic=";
  // The body takes the topic unescaped.
  body.append(topic);
  body += " payload_bytes=" + std::to_string(payload_bytes) +
          " delivered_subscribers=" + std::to_string(delivered_subscribers);
  return append_log(
      {"INFO", "tarnwick.pubsub", std::move(body), "", std::move(attributes), 0, std::nullopt});
}

}  // namespace tarnwick
