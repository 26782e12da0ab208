#pragma once

// What the benches that run the phone host share: the host on the emulated PC.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/windows_layer.h"
#include "vexa_remote_net/host.h"

namespace bench {

// The host on a free loopback port, not advertised, with the fixed pairing code "123456", over the
// emulated PC of `machine`, which must outlive it; `wrap` may put the bench's own platform around
// the emulated one, and `configure` may change the rest of the host's settings.
struct BenchHost {
  using Wrap = std::function<std::shared_ptr<vexa_os::HostPlatform>(std::shared_ptr<vexa_os::HostPlatform>)>;
  using Configure = std::function<void(vexa_remote_net::host::HostConfig&)>;
  BenchHost(vexa_os::emulated::Machine& machine, const std::filesystem::path& data_dir, const Wrap& wrap = {},
            const Configure& configure = {})
      : api(machine.api()), layer(api, {.vda_keep_alive = false}), platform(layer.prepare_host_process()) {
    if (wrap) platform = wrap(platform);
    vexa_remote_net::host::HostConfig config;
    config.data_dir = data_dir;
    config.port = 0;
    config.advertise = false;
    config.pairing_code = "123456";
    if (configure) configure(config);
    auto started = vexa_remote_net::host::start_host(config, platform, [](vexa_remote_net::host::HostEvent) {});
    if (!started) throw std::runtime_error(started.error());
    host.emplace(std::move(*started));
  }

  vexa_os::facade::WindowsApi api;
  vexa_os::windows::WindowsLayer layer;
  std::shared_ptr<vexa_os::HostPlatform> platform;
  std::optional<vexa_remote_net::host::HostHandle> host;
};

}  // namespace bench
