# shellcheck shell=bash
# Runs contrib/ansible/reimage.yml the way an operator would, with everything Ansible writes kept
# under one directory, and checks that the FTP password shows nowhere. Sourced by the playbook's
# tests.
#
# ansible_setup DIR PASSWORD: Ansible's home, temporary files, settings and log go under DIR; the
# password goes into a vaulted variables file, as an operator keeps it.
ansible_setup() {
    ANSIBLE_DIR=$1
    ANSIBLE_SECRET=$2
    mkdir -p "$ANSIBLE_DIR/home" "$ANSIBLE_DIR/tmp"
    chmod 0700 "$ANSIBLE_DIR"
    # An empty settings file of our own: no ansible.cfg of the machine or the working directory applies.
    : >"$ANSIBLE_DIR/ansible.cfg"
    export HOME=$ANSIBLE_DIR/home ANSIBLE_HOME=$ANSIBLE_DIR/home/.ansible ANSIBLE_CONFIG=$ANSIBLE_DIR/ansible.cfg \
        ANSIBLE_LOCAL_TEMP=$ANSIBLE_DIR/tmp ANSIBLE_REMOTE_TEMP=$ANSIBLE_DIR/tmp ANSIBLE_LOG_PATH=$ANSIBLE_DIR/ansible.log \
        ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
    (
        umask 077
        printf '%s\n' "$(openssl rand -hex 16)" >"$ANSIBLE_DIR/vault-password"
        # The password itself, for grep -f: it must not show on the searching grep's command line.
        printf '%s\n' "$ANSIBLE_SECRET" >"$ANSIBLE_DIR/secret.pattern"
        printf 'reimage_ftp_password: "%s"\n' "$ANSIBLE_SECRET" >"$ANSIBLE_DIR/secret.yml"
    )
    ansible-vault encrypt --vault-password-file "$ANSIBLE_DIR/vault-password" "$ANSIBLE_DIR/secret.yml" >/dev/null 2>&1 ||
        fail "ansible-vault could not encrypt the password file"
    ! grep -qFf "$ANSIBLE_DIR/secret.pattern" "$ANSIBLE_DIR/secret.yml" || fail "ansible-vault left the password readable"
}

# Lists the processes whose command line or environment holds the password, and the files under
# Ansible's temporary directory that do (a module's files live only while it runs), until the
# file $1 disappears.
ansible_watch() {
    local hit
    while [ -e "$1" ]; do
        for hit in $(grep -lFf "$ANSIBLE_DIR/secret.pattern" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null); do
            echo "$hit $(cat "${hit%/*}/comm" 2>/dev/null)"
        done
        grep -rlFf "$ANSIBLE_DIR/secret.pattern" "$ANSIBLE_DIR/tmp" 2>/dev/null || true
        sleep 0.2
    done
}

# ansible_run NAME INVENTORY [ARG...]: one run of the playbook at the highest verbosity, its
# output into $ANSIBLE_DIR/NAME.out; sets $status. The password reaches it through the vaulted
# file only.
ansible_run() {
    local name=$1 inventory=$2 watching=$ANSIBLE_DIR/$1.watching watcher
    shift 2
    : >"$watching"
    ansible_watch "$watching" >"$ANSIBLE_DIR/$name.watched" &
    watcher=$!
    set +e
    timeout 480 ansible-playbook -vvv -i "$inventory" "$ANSIBLE_REPO/contrib/ansible/reimage.yml" \
        -e "@$ANSIBLE_DIR/secret.yml" --vault-password-file "$ANSIBLE_DIR/vault-password" "$@" \
        </dev/null >"$ANSIBLE_DIR/$name.out" 2>&1
    status=$?
    set -e
    rm -f "$watching"
    wait "$watcher"
}

# The password is nowhere: not in Ansible's output, log or files, not in the files given, and no
# process or temporary file held it while the playbook ran.
ansible_expect_no_secret() {
    local name=$1
    shift
    [ -s "$ANSIBLE_DIR/ansible.log" ] || fail "$name: Ansible wrote no log to check"
    ! grep -ralFf "$ANSIBLE_DIR/secret.pattern" "$ANSIBLE_DIR/$name.out" "$ANSIBLE_DIR/ansible.log" "$ANSIBLE_DIR/tmp" \
        "$ANSIBLE_DIR/home" "$@" >&2 ||
        fail "$name: the password was written out (files above)"
    [ ! -s "$ANSIBLE_DIR/$name.watched" ] ||
        fail "$name: the password showed while the playbook ran: $(sort -u "$ANSIBLE_DIR/$name.watched")"
}

# ansible_results NAME: each vm_reimage result of the run NAME, one a line, tab-separated: host,
# domain, changed, failed, rc, msg. ansible_summary NAME: the lines of its last fleet summary.
ansible_results() {
    python3 "$ANSIBLE_REPO/tests/ansible/ansible_output.py" results "$ANSIBLE_DIR/$1.out"
}
ansible_summary() {
    python3 "$ANSIBLE_REPO/tests/ansible/ansible_output.py" summary "$ANSIBLE_DIR/$1.out"
}

ANSIBLE_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
