// One command round trip to the loopback stand-in through send_command, against
// a bare libcurl request of the same shape to the same server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "pipeline/backend_client.h"
#include "standin/standin_server.h"

namespace {

struct Loopback {
  oxel::standin::StandinServer server;
  std::string url;
  Loopback() { url = "http://127.0.0.1:" + std::to_string(server.start_in_background()) + "/api"; }
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_SendCommandRoundTrip(benchmark::State& state) {
  const std::string& url = loopback().url;
  for (auto _ : state) {
    auto r = oxel::send_command(url, oxel::standin::kDefaultToken, "bouclier avant");
    if (!r) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SendCommandRoundTrip)->UseRealTime();

void BM_BareCurlRoundTrip(benchmark::State& state) {
  const std::string url = loopback().url + "/command";
  const std::string body = R"({"text":"bouclier avant"})";
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer standin-token");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::string answer;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(answer);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  }
}
BENCHMARK(BM_BareCurlRoundTrip)->UseRealTime();

}  // namespace
