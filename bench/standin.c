/* A fast logind stand-in for the benchmark, on sd-bus: it owns
 * org.freedesktop.login1 on the bus at ADDRESS and answers what quendrel and
 * busctl ask of it:
 *
 *   Manager.GetSeat(s)            /org/freedesktop/login1/seat/<name>
 *   seat Properties.Get(ss)       ActiveSession: (so) of the last session
 *   Manager.ListSessions()        a(susso): SESSIONS sessions c0, c1, ... on seat0
 *   Manager.LockSession(s)        an empty reply
 *
 * Usage: standin ADDRESS SESSIONS LOG
 *
 * It writes one line to LOG per request, "member build_ns send_ns": the time it
 * took to build the reply and to hand it to the bus, so that the benchmark can
 * tell the stand-in's own share of a set-up time. It prints "ready" on standard
 * output once it owns the name, and runs until it is killed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>

#define MANAGER_PATH "/org/freedesktop/login1"
#define MANAGER_IFACE "org.freedesktop.login1.Manager"
#define SEAT_PREFIX "/org/freedesktop/login1/seat/"
#define SESSION_PREFIX "/org/freedesktop/login1/session/"

static unsigned sessions;
static FILE *log_file;

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int list_sessions(sd_bus_message *call, sd_bus_message **reply)
{
    int r = sd_bus_message_new_method_return(call, reply);
    if (r < 0)
        return r;
    if ((r = sd_bus_message_open_container(*reply, 'a', "(susso)")) < 0)
        return r;
    char id[32], path[96];
    const uint32_t uid = 4711;
    for (unsigned i = 0; i < sessions; ++i) {
        snprintf(id, sizeof id, "c%u", i);
        snprintf(path, sizeof path, SESSION_PREFIX "c%u", i);
        if ((r = sd_bus_message_open_container(*reply, 'r', "susso")) < 0 ||
            (r = sd_bus_message_append_basic(*reply, 's', id)) < 0 ||
            (r = sd_bus_message_append_basic(*reply, 'u', &uid)) < 0 ||
            (r = sd_bus_message_append_basic(*reply, 's', "qtest")) < 0 ||
            (r = sd_bus_message_append_basic(*reply, 's', "seat0")) < 0 ||
            (r = sd_bus_message_append_basic(*reply, 'o', path)) < 0 ||
            (r = sd_bus_message_close_container(*reply)) < 0)
            return r;
    }
    return sd_bus_message_close_container(*reply);
}

static int handle(sd_bus_message *call, void *userdata, sd_bus_error *error)
{
    (void)userdata;
    (void)error;
    const char *path = sd_bus_message_get_path(call);
    const char *member = sd_bus_message_get_member(call);
    int64_t start = now_ns();
    sd_bus_message *reply = NULL;
    int r = 0;

    if (sd_bus_message_is_method_call(call, MANAGER_IFACE, "GetSeat") &&
        strcmp(path, MANAGER_PATH) == 0) {
        const char *name = NULL;
        if ((r = sd_bus_message_read_basic(call, 's', &name)) < 0)
            return r;
        char seat[256];
        snprintf(seat, sizeof seat, SEAT_PREFIX "%s", name);
        if ((r = sd_bus_message_new_method_return(call, &reply)) >= 0)
            r = sd_bus_message_append_basic(reply, 'o', seat);
    } else if (sd_bus_message_is_method_call(call, MANAGER_IFACE, "ListSessions") &&
               strcmp(path, MANAGER_PATH) == 0) {
        r = list_sessions(call, &reply);
    } else if (sd_bus_message_is_method_call(call, MANAGER_IFACE, "LockSession") &&
               strcmp(path, MANAGER_PATH) == 0) {
        if ((r = sd_bus_message_new_method_return(call, &reply)) >= 0)
            r = 0;
    } else if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get") &&
               strcmp(path, SEAT_PREFIX "seat0") == 0) {
        const char *interface = NULL, *property = NULL;
        if ((r = sd_bus_message_read(call, "ss", &interface, &property)) < 0)
            return r;
        if (strcmp(interface, "org.freedesktop.login1.Seat") != 0 ||
            strcmp(property, "ActiveSession") != 0)
            return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownProperty",
                                              "no such property %s", property);
        char id[32], session[96];
        unsigned last = sessions ? sessions - 1 : 0;
        snprintf(id, sizeof id, "c%u", last);
        snprintf(session, sizeof session, SESSION_PREFIX "c%u", last);
        if ((r = sd_bus_message_new_method_return(call, &reply)) >= 0)
            r = sd_bus_message_append(reply, "v", "(so)", id, session);
    } else {
        return 0; /* sd-bus answers UnknownMethod */
    }
    if (r < 0) {
        sd_bus_message_unref(reply);
        return r;
    }
    int64_t built = now_ns();
    r = sd_bus_send(NULL, reply, NULL);
    int64_t sent = now_ns();
    sd_bus_message_unref(reply);
    fprintf(log_file, "%s %" PRId64 " %" PRId64 "\n", member, built - start, sent - built);
    fflush(log_file);
    return r < 0 ? r : 1;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s ADDRESS SESSIONS LOG\n", argv[0]);
        return 2;
    }
    sessions = (unsigned)strtoul(argv[2], NULL, 10);
    log_file = fopen(argv[3], "a");
    if (!log_file) {
        perror(argv[3]);
        return 1;
    }

    sd_bus *bus = NULL;
    int r;
    if ((r = sd_bus_new(&bus)) < 0 || (r = sd_bus_set_address(bus, argv[1])) < 0 ||
        (r = sd_bus_set_bus_client(bus, 1)) < 0 || (r = sd_bus_start(bus)) < 0 ||
        (r = sd_bus_add_fallback(bus, NULL, MANAGER_PATH, handle, NULL)) < 0 ||
        (r = sd_bus_request_name(bus, "org.freedesktop.login1", 0)) < 0) {
        fprintf(stderr, "standin: %s\n", strerror(-r));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        r = sd_bus_process(bus, NULL);
        if (r < 0) {
            fprintf(stderr, "standin: process: %s\n", strerror(-r));
            return 1;
        }
        if (r > 0)
            continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) {
            fprintf(stderr, "standin: wait: %s\n", strerror(-r));
            return 1;
        }
    }
}
