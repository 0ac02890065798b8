# shellcheck shell=bash
# The demo environment (scripts/demo-env) as the end-to-end tests stand it up, with a random FTP
# password. Set ENV_STATE, build (the build directory) and repo (the repository) first.
ENV_VM=vps_e2e
ENV_TEMPLATE=e2e-template.qcow2
ENV_FTP_USER=e2e
ENV_BUILD=$build
# The guest's Debian packages, kept beside the build between runs.
ENV_GUEST_CACHE=$build/e2e-guest-cache
# shellcheck source=scripts/demo-env
source "$repo/scripts/demo-env"
ENV_FTP_PASSWORD=$(env_random_secret)
# The tool's clock runs 1.5 times faster here, not twice as in the demo: its five looks for the
# guest's MAC address then span 27 real seconds rather than 20, room for a guest that boots more
# slowly while the machine is busy (a guest that needs 16 s alone took over 20 on a loaded one).
ENV_CLOCK_RATE=1.5
