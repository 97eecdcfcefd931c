// Opens the device's protected state to tests that construct it directly.
#pragma once

#include "tavrel.h"

struct DeviceProbe : tavrel {
  // Runs before tavrel's own destructor, so the sampler is told to stop while the base members
  // still exist.
  ~DeviceProbe() override { stop_sampler(); }

  using tavrel::aiSignalMap_;
  using tavrel::alarmSignalIdMap_;
  using tavrel::b_mode_;
  using tavrel::check_values_;
  using tavrel::data_;
  using tavrel::jsonData_;
  using tavrel::low2ThresholdMap_;
  using tavrel::lowThresholdMap_;
  using tavrel::nmAlarmIdMap_;
  using tavrel::requestPdu_;
  using tavrel::responsePdu_;
  using tavrel::rootOid_;
  using tavrel::rootOidLen_;
  using tavrel::samplerThread_;
  using tavrel::signalNameMap_;
  using tavrel::snmpHandle_;
  using tavrel::snmpSession_;
  using tavrel::up2ThresholdMap_;
  using tavrel::upThresholdMap_;
  using tavrel::use_thread_;
  using tavrel::walk_settings;
};
