/*
 * Builds the stream's engine over the given device and deletes it with the stream.
 */
#include "transports/devices/byte_stream.h"

ByteStream::ByteStream(PortDevice* device) : engine(new ByteStreamEngine(device)) {}

ByteStream::~ByteStream() {
    delete engine;
}
