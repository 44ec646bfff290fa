/*
 * Probes a model server in three steps, each timed and recorded as a CheckStep with a result or an
 * explanation. check_connection first asks whether the server answers, then reads its traits, then
 * sends a generated picture through the built-in "generic" profile and parses the reply. Each step
 * relies on the one before, so a failure returns the steps gathered so far. The backend made after
 * the first step serves both later ones, and ready() judges the finished list.
 */
#include "core/engine/connection_check.h"

#include <chrono>

#include "core/extract/image_codec.h"
#include "core/model/server_probe.h"
#include "core/model/vision_backend.h"
#include "core/naming/profiles.h"
#include "core/util/base64.h"
#include "core/util/unicode.h"

namespace quillet::engine {

namespace {

// Measured on the steady clock, so a change of the system time during a request cannot distort the
// figure.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// A small picture with something in it: a warm sky over a dark field.
std::string sample_image_base64() {
  // Sky fills rows 0 to 31 (48 * 2 / 3 = 32). Its red falls from 240 to 178 and its green rises
  // from 150 to 213 across the width, so each sum fits a byte without wrapping.
  extract::RgbImage image;
  image.width = 64;
  image.height = 48;
  image.pixels.resize(static_cast<std::size_t>(image.width * image.height * 3));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::size_t at = static_cast<std::size_t>((y * image.width + x) * 3);
      const bool sky = y < image.height * 2 / 3;
      image.pixels[at] = static_cast<std::uint8_t>(sky ? 240 - y * 2 : 40);
      image.pixels[at + 1] = static_cast<std::uint8_t>(sky ? 150 + x : 90);
      image.pixels[at + 2] = static_cast<std::uint8_t>(sky ? 90 : 30);
    }
  }
  return util::base64_encode(extract::rgb_to_jpeg(image, 64, 85));
}

} // namespace

bool ConnectionCheck::ready() const {
  if (steps.empty()) {
    return false;
  }
  for (const auto& step : steps) {
    if (!step.ok) {
      return false;
    }
  }
  // Passing steps alone are not enough: a list shorter than three means the check did not run to
  // its end.
  return steps.size() == 3;
}

ConnectionCheck check_connection(const config::Settings& settings) {
  ConnectionCheck out;
  out.base_url = settings.base_url;
  out.model = settings.model;

  auto started = std::chrono::steady_clock::now();
  CheckStep server{"Server", false, 0, {}};
  // The probe's wait is held between 1 and 10 seconds: a time-out of 60 becomes 10, one of 0.2
  // becomes 1.
  switch (model::probe_state(settings.base_url, settings.api_key,
                             std::min(10.0, std::max(1.0, settings.request_timeout)))) {
  case model::ServerState::Ready:
    server.ok = true;
    server.detail = "answers at " + settings.base_url;
    break;
  case model::ServerState::Loading:
    server.detail = model::LOADING_TEXT;
    break;
  case model::ServerState::KeyRefused:
    server.detail = model::KEY_REFUSED_TEXT;
    break;
  case model::ServerState::Down:
    server.detail = "Nothing answers at " + settings.base_url +
                    " \u2014 start llama-server or Ollama there, or check the address";
    break;
  }
  server.millis = elapsed_ms(started);
  out.steps.push_back(server);
  if (!server.ok) {
    return out;
  }

  model::OpenAICompatBackend backend(settings);
  // Restarted after the backend is built, so the step's time covers only the traits query.
  started = std::chrono::steady_clock::now();
  CheckStep traits{"Grammar and vision", false, 0, {}};
  try {
    const model::ServerTraits t = backend.traits();
    out.model = t.model;
    // vision is optional: only a definite false fails the step. A server that does not report it
    // passes here, and the naming request then tries a real image.
    traits.ok = t.vision != false;
    const std::string constraint = t.grammar  ? "grammar supported"
                                   : t.listed ? "grammar not supported (replies held to a JSON "
                                                "schema instead)"
                                              : "grammar not supported";
    traits.detail = "model " + t.model + (t.router ? " (router mode)" : "") + "; " + constraint +
                    "; images " +
                    (t.vision ? (*t.vision ? "supported" : "not supported") : "not reported");
    // The configured name is trimmed before comparing, so stray blanks around it do not count as a
    // different model.
    if (t.model != util::trim(settings.model)) {
      traits.detail += "; the server has no model named \u201c" + settings.model +
                       "\u201d, so its only one is used";
    }
    // Replaces the whole detail built above, the note on the model's name included.
    if (!traits.ok) {
      traits.detail = model::NO_VISION_TEXT;
    }
  } catch (const std::exception& e) {
    traits.detail = e.what();
  }
  traits.millis = elapsed_ms(started);
  out.steps.push_back(traits);
  if (!traits.ok) {
    return out;
  }

  started = std::chrono::steady_clock::now();
  CheckStep naming{"Naming request", false, 0, {}};
  const naming::Profile* profile = naming::find_profile(naming::builtin_profiles(), "generic");
  try {
    model::DescribeOptions options;
    // Grammar and schema are passed only when the settings ask for constrained decoding; otherwise
    // the prompts alone shape the reply.
    if (settings.constrained_decoding) {
      options.grammar = profile->gbnf_grammar();
      options.schema = profile->json_schema();
    }
    options.priming = profile->priming_messages();
    options.max_tokens = model::naming_max_tokens(profile->fields().size());
    const std::string reply =
        backend.describe({"image", sample_image_base64()}, profile->system_prompt(),
                         profile->user_prompt(), options);
    const naming::Fields fields = profile->parse_reply(reply);
    // One field with a real value is enough. A reply that parses to nothing but empty or UNKNOWN
    // values fails the step, though the request itself succeeded.
    bool named = false;
    for (const auto& [name, value] : fields) {
      named = named || (!value.empty() && value != naming::UNKNOWN);
    }
    naming.ok = named;
    naming.detail = named ? "\u201c" + reply + "\u201d"
                          : "The model's reply was not understood: \u201c" + reply.substr(0, 120) +
                                "\u201d \u2014 choose a model that follows instructions";
  } catch (const model::BackendError& e) {
    naming.detail = e.what();
  } catch (const std::exception& e) {
    naming.detail = e.what();
  }
  naming.millis = elapsed_ms(started);
  out.steps.push_back(naming);
  return out;
}

} // namespace quillet::engine
