// Telemetry events per second through the analytics manager to the platform
// server's ingest route over HTTPS on loopback (one POST per event, each on a
// fresh connection), and the "Analytics" thread's CPU time per event. The
// reference is the same POST made directly with libcurl, one handle each, so
// the difference is what the manager, the envelope and the thread add.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/test_ca.h"
#include "telemetry/analytics_manager.h"
#include "telemetry/telemetry_events.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/telemetry_routes.h"

namespace {

struct Setup {
    std::string folder;
    platform::testing::TestIdentity ca, cert;
    std::unique_ptr<platform_server::Server> server;
    std::unique_ptr<platform_server::IngestRoute> ingest;
    std::string url;
};
Setup* g_setup = nullptr;

double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void WaitForReceived(size_t count) {
    if (!g_setup->ingest->WaitFor(count, std::chrono::seconds(120)))
        throw std::runtime_error("the ingest route did not receive every event");
}

// Events are sent in bursts of kBurst, each burst until the ingest route has
// received all of it.
constexpr int kBurst = 20;

void BM_EventsThroughManager(benchmark::State& state) {
    qpa::analytics::AnalyticsManager manager;
    pthread_t thread = manager.GetProcessor()->GetThread()->handle;
    size_t sent = g_setup->ingest->Envelopes().size();
    const double cpuBefore = ThreadCpuSeconds(thread);
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) qpa::analytics::SendInstallReport("install-tarn", -1, -1);
        WaitForReceived(sent += kBurst);
    }
    const double cpu = ThreadCpuSeconds(thread) - cpuBefore;
    const double events = static_cast<double>(state.iterations()) * kBurst;
    state.counters["events/s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
    state.counters["thread_cpu_us/event"] = cpu * 1e6 / events;
}

void BM_DirectCurlPost(benchmark::State& state) {
    const std::string body(120, 'x');  // about the size of an envelope
    const std::string ca = g_setup->ca.cert_path;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, g_setup->url.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
        }
    }
    state.counters["events/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBurst, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_EventsThroughManager)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectCurlPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    char folder[] = "/tmp/korvalen-analytics-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    setenv("KORVALEN_ROOT", folder, 1);
    int rc = 0;
    {
        Setup setup;
        g_setup = &setup;
        setup.ca = platform::testing::MakeTestCa(folder, "bench-ca");
        platform::testing::CertOptions options;
        options.common_name = "localhost";
        options.code_signing_usage = false;
        options.subject_alt_name = "DNS:localhost";
        setup.cert = platform::testing::MakeTestSigner(setup.ca, folder, "bench-server", options);
        const std::string store = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
        platform::EnsureFolder(store, false);
        std::filesystem::copy_file(setup.ca.cert_path, store + "/bench-ca.pem");
        setup.server = std::make_unique<platform_server::Server>(folder);
        setup.server->SetTlsIdentity(setup.cert.cert_path, setup.cert.key_path);
        const uint32_t listener = setup.server->AddListener(0, true);
        setup.ingest = std::make_unique<platform_server::IngestRoute>(*setup.server, 204);
        const std::string host = "localhost:" + std::to_string(setup.server->Port(listener));
        const std::u16string wide(host.begin(), host.end());
        platform::RegistrySetValue(
            platform::RegistryHive::CurrentUser, "Software\\Korvalen\\Tarnwick", "TelemetryHost",
            platform::kRegSz, wide.data(), static_cast<uint32_t>(wide.size() * sizeof(char16_t)));
        setup.url = "https://" + host + "/data";
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        setup.server->Stop();
    }
    std::filesystem::remove_all(folder);
    return rc;
}
