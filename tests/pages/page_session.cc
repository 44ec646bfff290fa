// `quillet-cli session` for the page journeys that download the AI model: the
// same session and line protocol, with the default model replaced by a small
// one that a test file server on loopback serves, so nothing leaves the
// machine.
//
//   page_session MODEL-JSON
//
// MODEL-JSON: {"hub": "http://127.0.0.1:PORT", "display_name": "...",
//              "model": FILE, "mmproj": FILE}, each FILE being
//              {"filename", "repo", "revision", "sha256", "size"}.

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/cli_host.h"
#include "app/session_loop.h"
#include "core/server/model_registry.h"
#include "shell/bridges/settings_api.h"

namespace {

quillet::server::ModelFile model_file(const nlohmann::json& j) {
  return {j.at("filename").get<std::string>(), j.at("repo").get<std::string>(),
          j.at("revision").get<std::string>(), j.at("sha256").get<std::string>(),
          j.at("size").get<std::int64_t>()};
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: page_session MODEL-JSON\n";
    return 2;
  }
  using namespace quillet;
  try {
    const nlohmann::json model = nlohmann::json::parse(argv[1]);
    server::set_download_sources({model.at("hub").get<std::string>(), ""});
    server::ModelSpec spec = server::default_spec();
    spec.key = "page-test";
    spec.display_name = model.at("display_name").get<std::string>();
    spec.model = model_file(model.at("model"));
    spec.mmproj = model_file(model.at("mmproj"));

    app::CliHost host(std::cout, false);
    shell::AppSession session(host);
    session.api().settings_api().set_model(spec);
    return app::serve_session(session, host, std::cin);
  } catch (const std::exception& e) {
    std::cerr << "page_session: " << e.what() << "\n";
    return 1;
  }
}
