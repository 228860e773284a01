#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that holds every chunk a while in each direction,
standing in for a network link with that one-way latency (the kernel here has
no netem queueing discipline).

    relay.py LISTEN_PORT TARGET_PORT [DELAY_MS]

Connections to LISTEN_PORT are forwarded to 127.0.0.1:TARGET_PORT. Each chunk
read is written on DELAY_MS (1 by default) after it arrived; chunks are held
side by side, not one after the other, so the order and the throughput stay
those of the link and only the latency grows. The event loop's timer rounds
up to the next millisecond, so a chunk waits between DELAY_MS and one more.
Prints "ready" once it listens; ends on SIGTERM.
"""
import asyncio
import signal
import socket
import sys


async def forward(reader, writer, delay):
    loop = asyncio.get_running_loop()
    held = asyncio.Queue()

    async def release():
        while True:
            due, data = await held.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()

    releaser = asyncio.create_task(release())
    try:
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            held.put_nowait((loop.time() + delay, data))
    except ConnectionError:
        pass
    held.put_nowait((0.0, None))
    try:
        await releaser
        if writer.can_write_eof():
            writer.write_eof()
    except ConnectionError:
        pass


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def serve(listen_port, target_port, delay):
    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        no_delay(client_writer)
        no_delay(server_writer)
        try:
            await asyncio.gather(forward(client_reader, server_writer, delay),
                                 forward(server_reader, client_writer, delay))
        except asyncio.CancelledError:
            pass  # the relay is ending
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(connection, "127.0.0.1", listen_port)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    print("ready", flush=True)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    delay_ms = float(sys.argv[3]) if len(sys.argv) == 4 else 1.0
    asyncio.run(serve(int(sys.argv[1]), int(sys.argv[2]), delay_ms / 1000))
