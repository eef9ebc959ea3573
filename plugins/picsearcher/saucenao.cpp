#include <charconv>
#include <cmath>
#include <string>

#include "plugins/common/text.h"
#include "plugins/picsearcher/picsearcher.h"
#include "vantle/plugin.h"

namespace picsearcher {
namespace {

using vantle::Error;
using vantle::Json;
namespace json = vantle::json;
namespace net = vantle::net;

constexpr char kBrowser[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:6.0) Gecko/20100101 Firefox/6.0";
constexpr std::size_t kMaxBody = 1u << 20;
// The lowest similarity accepted, in the service's own scale: 70 passes, 69.9 does not.
constexpr double kSure = 70;

// A JSON number, or a string holding a finite decimal number; else 0. The
// text reading alone would take "nan" and "inf", and nan is below nothing.
double number(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return 0;
  const auto& s = value->get_ref<const std::string&>();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

vantle::Task<std::pair<Segments, vantle::MaybeError>> SauceNaoSearch(std::string url,
                                                                     Options options) {
  using Result = std::pair<Segments, vantle::MaybeError>;
  // Kept in its own variable so that the error branch can cut exactly this text out of a message.
  const std::string query = net::FormEncode({{"api_key", options.SauceNaoKey},
                                             {"db", "5"},
                                             {"numres", "1"},
                                             {"output_type", "2"},
                                             {"url", url}});
  net::Request request;
  request.Url = "https://" + options.SauceNaoHost + "/search.php?" + query;
  request.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", kBrowser}};
  request.MaxBody = kMaxBody;
  auto [response, error] = co_await net::Do(std::move(request));
  if (error) {
    // The query holds the key: neither goes into the chat.
    std::string text = utils::ReplaceAll(std::move(error->Text), "?" + query, "");
    // A second pass for places where the key stands apart from the complete query.
    if (!options.SauceNaoKey.empty())
      text = utils::ReplaceAll(std::move(text), options.SauceNaoKey, "***");
    co_return Result{{}, Error{std::move(text)}};
  }
  if (response.Status != 200) {
 co_return Result{{}, Error{"SauceNAO not found, code " + std::to_string(response.Status)}};
  }
  // A JSON null that replaces an unparsable body or an absent result, so the lookups below need no
  // separate branches.
  static const Json kNone;
  // With exceptions switched off, a malformed body yields a discarded value, which is tested on
  // the next line.
  const Json doc = Json::parse(response.Body, nullptr, false);
  const Json& root = doc.is_discarded() ? kNone : doc;
  if (int64_t status = json::GetInt(root, "header.status"); status != 0) {
    co_return Result{{}, Error{"SauceNAO not found, status " + std::to_string(status)}};
  }
  const Json* similarity = json::At(root, "results.0.header.similarity");
  // A missing similarity reads as 0 and ends here, so the pointer can be dereferenced further
  // down.
  if (number(similarity) < kSure) co_return Result{{}, Error{"SauceNAO not found"}};

  const Json* found = json::At(root, "results.0");
  const Json& r = found != nullptr ? *found : kNone;
  const std::string pid = std::to_string(json::GetInt(r, "data.pixiv_id"));
  // Shows the similarity as the service wrote it, not the double used for the comparison.
  std::string text = "\n相似度：" + vantle::message::JsonText(*similarity) + "\n标题：" +
                     json::GetText(r, "data.title") + "\n插画ID：" + pid + "\n画师：" +
                     json::GetText(r, "data.member_name") + "\n画师ID：" +
                     std::to_string(json::GetInt(r, "data.member_id")) + "\n直链：" +
                     options.ViewerPrefix + pid;
  Segments answer = {vantle::message::Text(std::string("[Glimmer] 我有把握是这个！")),
                     vantle::message::Image(json::GetText(r, "header.thumbnail")),
                     vantle::message::Text(std::move(text))};
  co_return Result{std::move(answer), std::nullopt};
}

}  // namespace picsearcher
