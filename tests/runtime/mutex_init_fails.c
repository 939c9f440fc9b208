/* Preloaded into the test driver: pthread_mutex_init fails with EAGAIN, as it may when the
 * system is out of resources. */
#include <errno.h>
#include <pthread.h>

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attributes) {
    (void)mutex;
    (void)attributes;
    return EAGAIN;
}
