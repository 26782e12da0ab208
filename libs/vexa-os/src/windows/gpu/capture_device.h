#pragma once

#include <memory>

#include "vexa_os/facade/d3d11.h"

namespace vexa_os::windows::gpu {

// Thread: any; GPU work on it runs under its multithread lock (GpuLock).
// The device of one capture set-up, shared by the capture and every frame of that set-up; it
// lives until the last of them lets it go.
struct CaptureDevice {
  std::shared_ptr<facade::D3dDevice> device;         // with its immediate context
  std::shared_ptr<facade::VideoDevice> video;        // video device and video context
  facade::Luid adapter_luid;                         // 0 when it could not be read
};

// Holds the device's ID3D11Multithread lock for a scope.
class GpuLock {
 public:
  explicit GpuLock(facade::D3dDevice& device) : device_(device) { device_.enter(); }
  ~GpuLock() { device_.leave(); }
  GpuLock(const GpuLock&) = delete;
  GpuLock& operator=(const GpuLock&) = delete;

 private:
  facade::D3dDevice& device_;
};

}  // namespace vexa_os::windows::gpu
