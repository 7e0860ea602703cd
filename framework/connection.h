#pragma once

// TCustomConnection: a component that connects and disconnects (a
// database) and keeps the data sets that use it, telling them about both.

#include <functional>
#include <vector>

#include "framework/component.h"

namespace korvel {

class TDataSet;

class TCustomConnection : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TCustomConnection&)>;
  // Tells a client data set that the connection opens (true) or closes.
  using TConnectChangeEvent = std::function<void(bool connecting)>;

  explicit TCustomConnection(TComponent* owner) : TComponent(owner) {}
  ~TCustomConnection() override;

  bool Connected() const { return GetConnected(); }
  void SetConnected(bool connected);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  int DataSetCount() const { return static_cast<int>(clients_.size()); }
  TDataSet* DataSets(int index) const;
  void RegisterClient(TDataSet* client, TConnectChangeEvent event = nullptr);
  void UnRegisterClient(TDataSet* client);

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

 protected:
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  virtual bool GetConnected() const { return false; }
  void SendConnectEvent(bool connecting);

 private:
  struct TClient {
    TDataSet* dataSet;
    TConnectChangeEvent event;
  };
  std::vector<TClient> clients_;
};

}  // namespace korvel
