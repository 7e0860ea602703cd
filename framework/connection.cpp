/*
 * Switches a connection on or off around DoConnect and DoDisconnect, and passes the change to the
 * registered data sets. Clients hear of a connect once it is made and of a disconnect before it
 * happens, so in both cases the connection is up when their callbacks run. An exception from a
 * step skips the steps after it.
 */
#include "framework/connection.h"

#include <stdexcept>

namespace korvel {

TCustomConnection::~TCustomConnection() {
  // A descendant disconnects in its own destructor (DoDisconnect is its);
  // clients are only forgotten here.
  clients_.clear();
}

void TCustomConnection::SetConnected(bool connected) {
  if (connected == GetConnected()) return;
  if (connected) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    SendConnectEvent(true);
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    SendConnectEvent(false);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

TDataSet* TCustomConnection::DataSets(int index) const {
  if (index < 0 || index >= DataSetCount()) throw std::out_of_range("List index out of bounds");
  return clients_[static_cast<std::size_t>(index)].dataSet;
}

void TCustomConnection::RegisterClient(TDataSet* client, TConnectChangeEvent event) {
  for (TClient& existing : clients_) {
    if (existing.dataSet == client) {
      // Registering a data set again replaces its callback and keeps its place, so it hears each
      // change once.
      existing.event = std::move(event);
      return;
    }
  }
  clients_.push_back(TClient{client, std::move(event)});
}

void TCustomConnection::UnRegisterClient(TDataSet* client) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->dataSet == client) {
      // The erase invalidates the iterator, so the loop must end here.
      clients_.erase(it);
      return;
    }
  }
}

void TCustomConnection::SendConnectEvent(bool connecting) {
  // A copy: a client may unregister while it hears the event.
  std::vector<TClient> clients = clients_;
  for (TClient& client : clients) {
    if (client.event) client.event(connecting);
  }
}

}  // namespace korvel
