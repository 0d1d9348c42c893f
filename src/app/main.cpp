// Command-line entry until the desktop shell exists: runs the voice copilot on
// the microphone and prints its log lines; replies are spoken by the system's
// synthesiser. Stops on Ctrl-C.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/debug_log.h"
#include "build_settings.h"
#include "app/copilot_services.h"
#include "pipeline/copilot.h"
#include "pipeline/key_actions.h"
#include "pipeline/model_files.h"
#include "pipeline/speech_engine.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Prints the events the page would show.
class ConsoleEvents final : public oxel::EventSink {
 public:
  explicit ConsoleEvents(oxel::Runtime& runtime) : runtime_(runtime) {}
  oxel::Result<void> emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    if (event == "oxel_log") {
      std::printf("[%s] %s\n", payload["kind"].get<std::string>().c_str(), payload["text"].get<std::string>().c_str());
    } else if (event == "oxel_speak") {
      oxel::speak(runtime_, payload.get<std::string>());
    } else if (event == "oxel_audio") {
      std::printf("[audio] %zu caractères base64\n", payload.get<std::string>().size());
    } else if (event == oxel::kModelProgressEvent) {
      std::printf("\r[modèle] %llu / %llu octets", payload[0].get<unsigned long long>(),
                  payload[1].get<unsigned long long>());
    }
    std::fflush(stdout);
    return {};
  }

 private:
  oxel::Runtime& runtime_;
  std::mutex mutex_;
};

void usage() {
  std::fprintf(stderr,
               "usage: OXEL_TOKEN=TOKEN oxel [--server URL] [--device NAME] [--model FILE]\n"
               "  The login token comes from the environment: a command line is visible to every local user.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Progress lines and errors appear in the order they happen, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string server = oxel::build::kServerUrl;
  std::optional<std::string> token;
  if (const char* t = std::getenv("OXEL_TOKEN")) token = t;
  // The login token goes no further: no child process inherits it.
  ::unsetenv("OXEL_TOKEN");
  std::optional<std::string> device, model_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string>* target = arg == "--device" ? &device : arg == "--model" ? &model_file : nullptr;
    if (arg == "--server") {
      auto v = value();
      if (!v) return usage(), EXIT_FAILURE;
      server = *v;
    } else if (target) {
      *target = value();
      if (!*target) return usage(), EXIT_FAILURE;
    } else {
      return usage(), EXIT_FAILURE;
    }
  }
  if (!token) {
    std::fprintf(stderr, "Aucun jeton de connexion : donnez OXEL_TOKEN dans l'environnement.\n");
    return EXIT_FAILURE;
  }

  oxel::debug_log("=== OXEL run() called ===");
  oxel::Runtime runtime;
  ConsoleEvents events(runtime);
  auto state = oxel::make_app_state();
  {
    auto s = oxel::lock_state(state);
    s->api_token = token;
    s->server_url = server;
    s->input_device = device;
    s->keybindings = oxel::parse_keybindings(oxel::DEFAULT_KEYBINDINGS);
  }

  oxel::CopilotServices services = oxel::default_copilot_services(runtime);
  if (model_file) {
    services.load_model = [file = *model_file](oxel::AppState& s) { return oxel::load_speech_model(s, file); };
  } else {
    auto ready = oxel::model_ready();
    if (!ready) {
      std::fprintf(stderr, "%s\n", ready.message().c_str());
      return EXIT_FAILURE;
    }
    if (!*ready) {
      std::printf("Téléchargement du modèle vocal...\n");
      if (auto r = oxel::download_model(events); !r) {
        std::fprintf(stderr, "\n%s\n", r.message().c_str());
        std::fprintf(stderr,
                     "Sans accès à l'hôte du modèle, donnez un fichier de modèle : --model FICHIER "
                     "(ou OXEL_MODEL=FICHIER scripts/run).\n");
        return EXIT_FAILURE;
      }
      std::printf("\n");
    }
  }

  auto app = std::make_shared<oxel::CopilotApp>(oxel::CopilotApp{runtime, events, nullptr, std::move(services)});
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (auto r = oxel::start_listening(app, state); !r) {
    std::fprintf(stderr, "%s\n", r.message().c_str());
    return EXIT_FAILURE;
  }
  while (!g_stop) ::pause();
  // The stop ends the capture in flight; a pass already past it finishes first.
  oxel::stop_listening(app, state);
  if (!oxel::wait_for_listening_loops(*app, std::chrono::seconds(30))) {
    std::fprintf(stderr, "La boucle d'écoute ne s'est pas arrêtée.\n");
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
  }
  std::printf("\nArrêt.\n");
  return EXIT_SUCCESS;
}
