// The service manager of this platform, systemd, reached over the system D-Bus.
#pragma once

#include <QString>

#include "monitor_rules.h"

class SystemdLink : public ServiceManagerLink {
  public:
    SvcResult connect() override;
    SvcResult openService(const std::string& unit) override;
    SvcResult queryState(bool& stopped) override;
    SvcResult start() override;

  private:
    QString unit_, path_;
};

// The link the monitor uses: systemd, unless a test installed another (nullptr restores it).
ServiceManagerLink& serviceManagerLink();
void setServiceManagerLink(ServiceManagerLink* link);
