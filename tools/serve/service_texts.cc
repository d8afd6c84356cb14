// The routes, the checks of a request's header and the bodies the service
// answers with.

#include "tools/serve/service_session.h"

namespace orvane::serve {

// Paths match whole and by case, so "/v1/group/" or "/V1/group" gives Route::Other.
Route RouteOf(std::string_view path) {
  if (path == "/v1/group") return Route::Group;
  if (path == "/v1/reference") return Route::Reference;
  if (path == "/v1/health") return Route::Health;
  if (path == "/v1/schema") return Route::Schema;
  if (path == "/metrics") return Route::Metrics;
  return Route::Other;
}

const char* RouteName(Route route) {
  switch (route) {
    case Route::Group:
      return "/v1/group";
    case Route::Reference:
      return "/v1/reference";
    case Route::Health:
      return "/v1/health";
    case Route::Schema:
      return "/v1/schema";
    case Route::Metrics:
      return "/metrics";
    // Every path outside the table shares the one name "other", so the set of names stays fixed
    // whatever clients ask for.
    case Route::Other:
      break;
  }
  return "other";
}

// Compares categories by address, since each category is a single object. bad_target only serves
// to reach Beast's HTTP category: any code in it matches, end_of_stream and body_limit included,
// while socket errors do not.
bool IsParseError(const beast::error_code& error) {
  return &error.category() ==
         &http::make_error_code(http::error::bad_target).category();
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters of b as a has, and would
  // run past the end of a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char above 0x7F can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string MediaType(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. " Text/JSON ; charset=utf-8"
  // becomes "text/json".
  std::string type(Trimmed(value.substr(0, value.find(';'))));
  for (char& c : type) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return type;
}

Digest DigestOf(std::string_view text) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, text.size(),
                reinterpret_cast<const uint8_t*>(text.data()));
  Digest digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

// A null `messages` leaves the key out, while an empty list is written as [].
std::string ErrorBody(const std::string& message,
                      const std::vector<std::string>* messages) {
  cli::JsonText text;
  cli::JsonTextWriter writer(text);
  writer.StartObject();
  writer.Key("error");
  // The explicit length keeps text after an embedded NUL.
  writer.String(message.c_str(),
                static_cast<rapidjson::SizeType>(message.size()));
  if (messages != nullptr) {
    writer.Key("messages");
    writer.StartArray();
    for (const std::string& line : *messages) {
      writer.String(line.c_str(),
                    static_cast<rapidjson::SizeType>(line.size()));
    }
    writer.EndArray();
  }
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize()) + "\n";
}

// A null `status` leaves that key out, so the body starts with "reference".
std::string ServingBody(const char* status,
                        const PreparedReference& reference) {
  cli::JsonText text;
  cli::JsonTextWriter writer(text);
  writer.StartObject();
  if (status != nullptr) {
    writer.Key("status");
    writer.String(status);
  }
  writer.Key("reference");
  writer.String(reference.fingerprint.c_str(),
                static_cast<rapidjson::SizeType>(reference.fingerprint.size()));
  writer.Key("modes");
  writer.StartArray();
  for (const std::string& mode : reference.modes) {
    writer.String(mode.c_str(), static_cast<rapidjson::SizeType>(mode.size()));
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize()) + "\n";
}

std::string Unprefixed(const std::string& message) {
  constexpr std::string_view prefix = "orvane: ";
  // compare clamps to the message's length, so one shorter than the prefix is returned unchanged.
  // "orvane: no folder" becomes "no folder"; a second prefix would stay.
  return message.compare(0, prefix.size(), prefix) == 0
             ? message.substr(prefix.size())
             : message;
}

}  // namespace orvane::serve
