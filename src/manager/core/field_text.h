// Texts of the caller-owned byte fields filled by the driver and the certificate
// decoder, read up to their first zero byte and never past the field: the device's
// texts are UTF-8, the certificate texts GBK (as the certificate decoder writes them).
// Bytes that are not valid in the encoding show as U+FFFD.
#pragma once

#include <QString>
#include <cstddef>

QString Utf8Field(const char* field, std::size_t size);
QString GbkField(const char* field, std::size_t size);
