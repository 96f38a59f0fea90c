#include "kvm-daemon/kvm/virsh_session.h"
