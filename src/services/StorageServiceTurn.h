#pragma once
// The storage service's turn: held by one operation at a time, handed to the next when it goes.
// For the files that make up the service only.

#include "services/StorageService.h"

#include <QPointer>

namespace nookbox {

class StorageService::Turn {
public:
    explicit Turn(StorageService *service) : _service(service) {}
    ~Turn()
    {
        if (_service)
            _service->_endTurn();
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

private:
    QPointer<StorageService> _service;
};

}  // namespace nookbox
