/* A subscriber written only from the ROS 2 message definitions (the same
 * IDL), in C: takes the five topics of each namespace named until N frames
 * have arrived whole on every one, checks them and prints one summary line
 * per namespace.
 *
 *   vyo_dds_test_subscriber NAMESPACE[,NAMESPACE...] FRAMES SECONDS reliable|best-effort [scene] [slow] [count] [period=NS]
 *
 * Checks: stamps increase on every topic; for each stamp seen on depth,
 * distance and points, the depth image is the cloud's z bit for bit and the
 * distance image the length of (x, y, z); the camera info has the frame's
 * size. With "scene", the frames are the simulated Ethernet camera's 160 x 120
 * scene: a wall 3 m + 2 mm per row away, a box of 41 x 41 pixels at 1.5 m, a
 * pinhole of focal length 160 pixels centred at (80, 60); the box moves 3
 * pixels a frame, so its place tells the camera's frame counter (modulo
 * 119): a cloud whose counter does not follow the last one's counts the
 * frames lost between them. With "slow" the reader sleeps 100 ms after
 * each cloud, takes what it can for SECONDS and needs no FRAMES. With
 * period=NS the stamps are exact multiples of that frame period (a
 * benchmark's publisher), and a step of k periods between two clouds counts
 * k - 1 lost frames. With "count" (the benchmarks) every sample is taken
 * (so deserialized) and counted and its stamp checked, and nothing more:
 * no copies kept for the checks across topics, as a subscriber that only
 * counts, ddsperf's, does no more either.
 * Exit 0 when every check passed, 1 otherwise, 2 for a wrong command line. */
#include <dds/dds.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ros2_messages.h"

enum { depthTopic, distanceTopic, amplitudeTopic, pointsTopic, infoTopic, topicCount };
static const char* const topicNames[topicCount] = {"depth/image_raw", "distance/image_raw", "amplitude/image_raw",
                                                   "points", "camera_info"};

/* Depth, distance and cloud of one stamp, kept until all three are there. */
enum { slots = 32 };
typedef struct {
    int used;
    int64_t stamp;
    int have[3]; /* depth, distance, points */
    uint32_t width, height, pointStep;
    float* image[2]; /* depth, distance */
    float* cloud;
} Frame;

/* One namespace: its readers and what arrived on them. */
typedef struct {
    const char* name;
    dds_entity_t readers[topicCount];
    long received[topicCount];
    int64_t last[topicCount];
    Frame frames[slots];
    long complete;
    long failures;
    int haveCounter;
    long counter; /* of the last cloud, modulo 119 */
    long lost;    /* clouds missing between two that arrived */
    long fitted;  /* camera infos with the scene's K */
} Camera;

enum { maxCameras = 16 };
static Camera cameras[maxCameras];
static Camera* current; /* the camera whose sample is being looked at */
static int checkScene, slow, countOnly;
static int64_t periodNs;

static void fail(const char* what, int64_t stamp, long pixel) {
    if (current->failures < 10) {
        fprintf(stderr, "subscriber: %s: stamp %lld pixel %ld: %s\n", current->name, (long long)stamp, pixel, what);
    }
    ++current->failures;
}

static int64_t stampOf(const std_msgs_msg_dds__Header_* h) {
    return (int64_t)h->stamp.sec * 1000000000 + h->stamp.nanosec;
}

static Frame* frameFor(int64_t stamp) {
    Frame* frames = current->frames;
    Frame* oldest = &frames[0];
    for (int i = 0; i < slots; ++i) {
        if (frames[i].used && frames[i].stamp == stamp) return &frames[i];
        if (!frames[i].used || (oldest->used && frames[i].stamp < oldest->stamp)) oldest = &frames[i];
    }
    free(oldest->image[0]);
    free(oldest->image[1]);
    free(oldest->cloud);
    memset(oldest, 0, sizeof *oldest);
    oldest->used = 1;
    oldest->stamp = stamp;
    return oldest;
}

static void checkFrame(Frame* f) {
    const size_t n = (size_t)f->width * f->height;
    const size_t stride = f->pointStep / 4;
    long boxPixels = 0;
    for (size_t i = 0; i < n; ++i) {
        const float* p = f->cloud + i * stride;
        const float depth = f->image[0][i], distance = f->image[1][i];
        if (memcmp(&depth, &p[2], 4) != 0) fail("depth differs from the cloud's z", f->stamp, (long)i);
        if (isnan(p[0]) || isnan(p[1]) || isnan(p[2])) {
            if (!isnan(distance)) fail("distance where the cloud has no point", f->stamp, (long)i);
            continue;
        }
        const double range = sqrt((double)p[0] * p[0] + (double)p[1] * p[1] + (double)p[2] * p[2]);
        if (!(fabs(distance - range) <= 1e-6 * range)) fail("distance is not the length of (x, y, z)", f->stamp, (long)i);
        if (checkScene) {
            const long row = (long)(i / f->width);
            const float wall = (float)((3000 + 2 * row) * 0.001);
            if (p[2] == 1.5f) {
                ++boxPixels;
            } else if (p[2] != wall) {
                fail("a point is neither on the wall nor on the box", f->stamp, (long)i);
            }
        }
    }
    if (checkScene && boxPixels != 41 * 41) fail("the box is not 41 x 41 pixels", f->stamp, boxPixels);
    ++current->complete;
}

/* Copies what the checks need out of a sample, per topic. */
static void takeImage(int which, const sensor_msgs_msg_dds__Image_* img) {
    const int64_t stamp = stampOf(&img->header);
    if (strcmp(img->encoding, "32FC1") != 0 || img->is_bigendian != 0 || img->step != img->width * 4 ||
        img->data._length != (size_t)img->step * img->height) {
        fail("an image is not 32FC1 little-endian of its size", stamp, -1);
        return;
    }
    Frame* f = frameFor(stamp);
    float** target = &f->image[which == depthTopic ? 0 : 1];
    if (*target != NULL) return;
    *target = malloc(img->data._length);
    memcpy(*target, img->data._buffer, img->data._length);
    f->width = img->width;
    f->height = img->height;
    f->have[which == depthTopic ? 0 : 1] = 1;
}

static void takeCloud(const sensor_msgs_msg_dds__PointCloud2_* c) {
    const int64_t stamp = stampOf(&c->header);
    static const char* const names[4] = {"x", "y", "z", "intensity"};
    const uint32_t nFields = c->fields._length;
    int ok = (nFields == 3 || nFields == 4) && c->point_step == 4 * nFields && !c->is_bigendian &&
             c->row_step == c->point_step * c->width && c->data._length == (size_t)c->row_step * c->height;
    for (uint32_t i = 0; ok && i < nFields; ++i) {
        const sensor_msgs_msg_dds__PointField_* fd = &c->fields._buffer[i];
        ok = strcmp(fd->name, names[i]) == 0 && fd->offset == 4 * i && fd->datatype == 7 && fd->count == 1;
    }
    if (!ok) {
        fail("the cloud's layout is not x y z [intensity] float32", stamp, -1);
        return;
    }
    Frame* f = frameFor(stamp);
    if (f->cloud != NULL) return;
    f->cloud = malloc(c->data._length);
    memcpy(f->cloud, c->data._buffer, c->data._length);
    f->pointStep = c->point_step;
    f->have[2] = 1;
    if (f->width != 0 && (f->width != c->width || f->height != c->height)) fail("cloud and images differ in size", stamp, -1);
    f->width = c->width;
    f->height = c->height;
    if (checkScene && c->width == 160 && c->height == 120) {
        /* The box's left column in its top row (40): 3 × counter modulo 119;
         * 40 × 3 = 1 modulo 119. */
        long left = -1;
        for (long u = 0; u < 160 && left < 0; ++u) {
            if (f->cloud[(40 * 160 + u) * (c->point_step / 4) + 2] == 1.5f) left = u;
        }
        if (left < 0) {
            fail("no box in the cloud", stamp, -1);
            return;
        }
        const long counter = (40 * left) % 119;
        if (current->haveCounter) {
            const long step = (counter - current->counter + 119) % 119;
            if (step != 1) current->lost += step == 0 ? 118 : step - 1;
        }
        current->haveCounter = 1;
        current->counter = counter;
    }
}

static void takeInfo(const sensor_msgs_msg_dds__CameraInfo_* info) {
    const int64_t stamp = stampOf(&info->header);
    if (!checkScene) return;
    if (info->width != 160 || info->height != 120) fail("camera info of the wrong size", stamp, -1);
    /* A frame still of the camera's mode before the one asked for has no
     * coordinates, so no K (all zero); any other K is the scene's. */
    if (info->k[8] == 0) return;
    if (fabs(info->k[0] - 160) > 1 || fabs(info->k[4] - 160) > 1 || fabs(info->k[2] - 80) > 1 ||
        fabs(info->k[5] - 60) > 1 || info->k[8] != 1) {
        fail("camera info's K is not the scene's pinhole", stamp, -1);
    }
    ++current->fitted;
}

static int makeReaders(dds_entity_t participant, const dds_qos_t* qos, Camera* cam) {
    for (int t = 0; t < topicCount; ++t) {
        char name[256];
        snprintf(name, sizeof name, "rt/%s/%s", cam->name, topicNames[t]);
        const dds_topic_descriptor_t* desc = t == pointsTopic ? &sensor_msgs_msg_dds__PointCloud2__desc
                                             : t == infoTopic ? &sensor_msgs_msg_dds__CameraInfo__desc
                                                              : &sensor_msgs_msg_dds__Image__desc;
        const dds_entity_t topic = dds_create_topic(participant, desc, name, NULL, NULL);
        cam->readers[t] = topic < 0 ? topic : dds_create_reader(participant, topic, qos, NULL);
        if (cam->readers[t] < 0) {
            fprintf(stderr, "subscriber: no reader on %s: %s\n", name, dds_strretcode(-cam->readers[t]));
            return 0;
        }
    }
    return 1;
}

/* What the checks need of a sample of topic t; checks its frame when the
 * depth, distance and cloud of its stamp are all there. */
static void keepForChecks(int t, const void* sample, int64_t stamp) {
    if (t == pointsTopic) {
        takeCloud(sample);
    } else if (t == infoTopic) {
        takeInfo(sample);
    } else if (t != amplitudeTopic) {
        takeImage(t, sample);
    }
    if (t == amplitudeTopic || t == infoTopic) return;
    Frame* f = frameFor(stamp);
    if (f->have[0] && f->have[1] && f->have[2]) {
        checkFrame(f);
        f->have[0] = 0; /* checked once */
    }
}

/* Takes one sample of topic t, if there is one; 1 when it did. */
static int takeOne(Camera* cam, int t) {
    void* samples[1] = {NULL};
    dds_sample_info_t infos[1];
    const dds_return_t n = dds_take(cam->readers[t], samples, infos, 1, 1);
    if (n <= 0) return 0;
    current = cam;
    if (infos[0].valid_data) {
        const int64_t stamp = stampOf((const std_msgs_msg_dds__Header_*)samples[0]);
        if (cam->received[t] > 0 && stamp <= cam->last[t]) fail("a stamp does not increase", stamp, t);
        if (periodNs > 0 && t == pointsTopic && cam->received[t] > 0 && stamp > cam->last[t]) {
            cam->lost += (long)((stamp - cam->last[t] + periodNs / 2) / periodNs) - 1;
        }
        cam->last[t] = stamp;
        ++cam->received[t];
        if (!countOnly) keepForChecks(t, samples[0], stamp);
    }
    dds_return_loan(cam->readers[t], samples, n);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s NAMESPACE[,NAMESPACE...] FRAMES SECONDS reliable|best-effort [scene]\n", argv[0]);
        return 2;
    }
    /* As the tool's dds::Domain does: DDS's receive thread builds each sample
     * in a block of its own size and frees it when it is taken; handed back
     * to the system every time, its page faults overflowed the socket and
     * the benchmark measured the subscriber's repairs, not the publisher. */
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
    int cameraCount = 0;
    for (char* name = strtok(argv[1], ","); name != NULL && cameraCount < maxCameras; name = strtok(NULL, ",")) {
        cameras[cameraCount++].name = name;
    }
    const long wanted = atol(argv[2]);
    const double seconds = atof(argv[3]);
    const int reliable = strcmp(argv[4], "reliable") == 0;
    for (int i = 5; i < argc; ++i) {
        checkScene |= strcmp(argv[i], "scene") == 0;
        slow |= strcmp(argv[i], "slow") == 0;
        countOnly |= strcmp(argv[i], "count") == 0;
        if (strncmp(argv[i], "period=", 7) == 0) periodNs = atoll(argv[i] + 7);
    }

    const char* domainText = getenv("ROS_DOMAIN_ID");
    const dds_entity_t participant =
        dds_create_participant(domainText ? (dds_domainid_t)atoi(domainText) : 0, NULL, NULL);
    if (participant < 0) {
        fprintf(stderr, "subscriber: no participant: %s\n", dds_strretcode(-participant));
        return 1;
    }
    dds_qos_t* qos = dds_create_qos();
    if (reliable) {
        dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 64);
    } else {
        dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 5);
    }
    for (int c = 0; c < cameraCount; ++c) {
        if (!makeReaders(participant, qos, &cameras[c])) return 1;
    }
    dds_delete_qos(qos);
    printf("subscriber: ready\n");
    fflush(stdout);

    const dds_time_t deadline = dds_time() + (dds_duration_t)(seconds * 1e9);
    int done = 0;
    while (!done && dds_time() < deadline) {
        int any = 0;
        for (int c = 0; c < cameraCount; ++c) {
            for (int t = 0; t < topicCount; ++t) {
                const int took = takeOne(&cameras[c], t);
                any |= took;
                if (took && slow && t == pointsTopic) dds_sleepfor(DDS_MSECS(100));
            }
        }
        done = !slow;
        for (int c = 0; c < cameraCount && !slow; ++c) {
            done = done && cameras[c].complete >= wanted;
            for (int t = 0; t < topicCount; ++t) done = done && cameras[c].received[t] >= wanted;
        }
        if (!any) dds_sleepfor(DDS_MSECS(2));
    }
    long failures = 0;
    for (int c = 0; c < cameraCount; ++c) {
        Camera* cam = &cameras[c];
        current = cam;
        if (checkScene && cam->received[infoTopic] > 0 && cam->fitted == 0) fail("no camera info had a K", 0, -1);
        printf("subscriber: %s: depth %ld distance %ld amplitude %ld points %ld camera_info %ld | complete %ld | "
               "lost %ld | failures %ld\n",
               cam->name, cam->received[0], cam->received[1], cam->received[2], cam->received[3], cam->received[4],
               cam->complete, cam->lost, cam->failures);
        failures += cam->failures;
    }
    dds_delete(participant);
    return (done || slow) && failures == 0 ? 0 : 1;
}
