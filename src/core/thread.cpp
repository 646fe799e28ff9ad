#include "core/thread.h"

#include <pthread.h>
#include <signal.h>

namespace rz::core {

bool start_detached(void* (*run)(void*), void* arg) {
  // The new thread inherits the mask in force as it is made.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = false;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = ::pthread_create(&thread, &attr, run, arg) == 0;
    ::pthread_attr_destroy(&attr);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace rz::core
