#!/usr/bin/python
# -*- coding: utf-8 -*-
# Runs vm-reimage for one libvirt domain on the managed KVM host and reports its run record.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: vm_reimage
short_description: Re-image one libvirt domain with vm-reimage
description:
  - Runs C(vm-reimage) on the managed host for one domain and one template, with all four
    answers given, so the tool asks nothing and does not wait at its end.
  - The tool's run record (JSON Lines) is written into a private temporary directory, read
    back, and its C(end) line returned as C(record) and as the fact C(vm_reimage_result).
  - The FTP password reaches the tool on its standard input, never on a command line, in an
    environment or in a file.
  - In check mode the tool runs with C(--check) - every check that precedes the shutdown and
    nothing after - so the domain and its files are never touched; the template's MD5 and link
    are still asked of the checksum service.
  - The tool runs as root; use C(become).
version_added: "1.0"
options:
  domain:
    description: The libvirt domain to re-image.
    type: str
    required: true
  template:
    description: The template's file name on the FTP server.
    type: str
    required: true
  ftp_user:
    description: The FTP account to log in with.
    type: str
    required: true
  ftp_password:
    description:
      - The FTP account's password, one line without a line break or NUL.
      - Hidden from the task's result and logs.
    type: str
    required: true
  download_first:
    description:
      - Run with C(--download-first) - the template is fetched and checked while the domain
        runs, and the domain is down only for the swap.
      - When false, the host's settings file decides the order.
    type: bool
    default: false
  rate_limit:
    description:
      - Cap the download's rate (C(--limit-rate)) in bytes a second, with the suffixes K, M
        or G (1024-based), for example C(20M). C(0) means no limit.
      - Unset, the host's settings file decides.
    type: str
  config:
    description: The tool's settings file (C(-c)); unset, the tool's default.
    type: path
  executable:
    description: The tool to run, a name looked up in the PATH or a path.
    type: str
    default: vm-reimage
attributes:
  check_mode:
    support: full
notes:
  - A run that ends with an exit status other than 0 fails the task, with the tool's reason as
    C(msg); a run whose record has no end line (the tool was killed) fails as well.
  - C(changed) is true only when the domain was re-imaged; a passed check reports unchanged.
  - Turn pipelining on (C(ansible_pipelining)), so that the module's arguments, the password
    among them, reach the host on the interpreter's standard input rather than in a file.
'''

EXAMPLES = r'''
- name: Re-image vps_101 with debian-12.qcow2, downloading while it runs
  vm_reimage:
    domain: vps_101
    template: debian-12.qcow2
    ftp_user: reimage
    ftp_password: "{{ reimage_ftp_password }}"
    download_first: true
    rate_limit: 50M
  become: true
  register: run

- name: Would the re-image of vps_102 proceed?
  vm_reimage:
    domain: vps_102
    template: debian-12.qcow2
    ftp_user: reimage
    ftp_password: "{{ reimage_ftp_password }}"
  check_mode: true
  become: true
'''

RETURN = r'''
rc:
  description: The tool's exit status (0 success or check passed, 1 a stop or failure, 2 a usage error; negative when killed by that signal).
  returned: always
  type: int
msg:
  description: The reason the run stopped (its red line without colours), or what it did.
  returned: always
  type: str
record:
  description:
    - The run record's end line, null when it has none.
    - Keys are C(event), C(schema), C(exit_status), C(result) (C(reimaged), C(checked),
      C(stopped_before_shutdown), C(failed_with_domain_down), C(domain_not_started), ...),
      C(reason), C(downtime_seconds) and C(md5).
  returned: always
  type: dict
  sample: {"event": "end", "schema": 1, "exit_status": 0, "result": "reimaged", "reason": null, "downtime_seconds": 41.2, "md5": "5eb63bbbe01eeed093cb22bb8f5acdc3"}
cmd:
  description: The command line the tool ran with (the password is never on it).
  returned: always
  type: list
  elements: str
stdout:
  description: The tool's transcript.
  returned: always
  type: str
stderr:
  description: The tool's standard error.
  returned: always
  type: str
ansible_facts:
  description: C(vm_reimage_result), the same end line as C(record), when the task succeeds.
  returned: success
  type: dict
'''

import json
import os
import re
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule

# The record is the tool's own and small, but it is read back whole only this far.
RECORD_LIMIT = 1024 * 1024
DETAIL_LIMIT = 500
SCHEMA = 1
COLOUR = re.compile(r'\x1b\[[0-9;]*m')
CONTROL = re.compile(r'[\x00-\x1f\x7f-\x9f]')


def visible(text):
    """A line of the tool's output as it can be shown: colours dropped, other controls escaped, bounded."""
    text = CONTROL.sub(lambda m: '\\x%02x' % ord(m.group()), COLOUR.sub('', text))
    return text if len(text) <= DETAIL_LIMIT else text[:DETAIL_LIMIT] + '...'


def last_line(text, skip=None):
    for line in reversed(text.replace('\r', '\n').split('\n')):
        if line.strip() and not (skip and skip.search(line)):
            return visible(line.strip())
    return ''


def read_end_line(path):
    """The record's last end line, or None; raises ValueError for a record this module cannot read."""
    try:
        with open(path, 'rb') as f:
            data = f.read(RECORD_LIMIT + 1)
    except FileNotFoundError:
        return None
    if len(data) > RECORD_LIMIT:
        raise ValueError('the run record is larger than %d bytes' % RECORD_LIMIT)
    end = None
    for raw in data.split(b'\n'):
        if not raw.strip():
            continue
        try:
            line = json.loads(raw.decode('utf-8'))
        except ValueError:
            # A line cut short by a killed tool: the lines before it still count.
            continue
        if not isinstance(line, dict):
            continue
        if line.get('schema') != SCHEMA:
            raise ValueError('the run record has schema %r, this module reads %d' % (line.get('schema'), SCHEMA))
        if line.get('event') == 'end':
            end = line
    return end


def tool_path(module, executable):
    if '/' in executable:
        if not (os.path.isfile(executable) and os.access(executable, os.X_OK)):
            module.fail_json(msg='%s is not an executable file' % executable, rc=None, record=None)
        return executable
    return module.get_bin_path(executable, required=True)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            domain=dict(type='str', required=True),
            template=dict(type='str', required=True),
            ftp_user=dict(type='str', required=True),
            ftp_password=dict(type='str', required=True, no_log=True),
            download_first=dict(type='bool', default=False),
            rate_limit=dict(type='str'),
            config=dict(type='path'),
            executable=dict(type='str', default='vm-reimage'),
        ),
        supports_check_mode=True,
    )
    p = module.params
    password = p['ftp_password']
    # The tool takes the first line of its standard input: a line break would cut the password
    # and hand the rest to nobody, a NUL would cut it inside the tool.
    if any(c in password for c in '\n\r\0'):
        module.fail_json(msg='ftp_password holds a line break or a NUL', rc=None, record=None)

    # The record lives in a directory only we can enter, removed on every way out of this module
    # (fail_json and exit_json end the process through SystemExit, which the finally sees).
    workdir = tempfile.mkdtemp(prefix='vm-reimage-', dir=module.tmpdir)
    try:
        record_path = os.path.join(workdir, 'record.jsonl')
        cmd = [tool_path(module, p['executable'])]
        if p['config']:
            cmd += ['-c', p['config']]
        if p['download_first']:
            cmd.append('--download-first')
        if module.check_mode:
            cmd.append('--check')
        cmd += ['--record', record_path]
        if p['rate_limit'] is not None and p['rate_limit'] != '':
            cmd += ['--limit-rate', p['rate_limit']]
        cmd += ['--domain', p['domain'], '--template', p['template'], '--ftp-user', p['ftp_user']]

        # Standard input rather than --ftp-password-file: a pipe leaves nothing on the host's
        # disk, not even when this module is killed before it could remove a file.
        # Names are passed as they are: run_command would otherwise expand ~ and $VARS in each
        # argument. The transcript is the tool's, but a byte that is not UTF-8 must not cost
        # the result.
        rc, out, err = module.run_command(cmd, data=password, binary_data=False,
                                          expand_user_and_vars=False, errors='replace')

        # Without the last line break, as the command module returns them.
        result = dict(changed=False, rc=rc, cmd=cmd, stdout=out.rstrip('\r\n'), stderr=err.rstrip('\r\n'), record=None)
        try:
            end = read_end_line(record_path)
        except ValueError as e:
            module.fail_json(msg='vm-reimage ended with exit status %d; %s' % (rc, e), **result)
        result['record'] = end

        if end is None:
            how = 'was killed by signal %d' % -rc if rc < 0 else 'ended with exit status %d' % rc
            detail = last_line(err) or last_line(out)
            module.fail_json(msg='vm-reimage %s and its run record has no end line%s'
                             % (how, (': ' + detail) if detail else ''), **result)

        result['changed'] = end.get('result') == 'reimaged'
        if rc != 0:
            reason = end.get('reason')
            if reason:
                msg = visible(reason)
            else:
                # No red line to quote (a refused login ends on a plain line): the last plain
                # line of the transcript and of standard error say why.
                said = [s for s in (last_line(out, re.compile(r'Press Enter to exit')), last_line(err)) if s]
                msg = 'vm-reimage ended with exit status %d (%s)%s' % (
                    rc, end.get('result'), (': ' + '; '.join(said)) if said else '')
            module.fail_json(msg=msg, **result)

        if end.get('result') == 'checked':
            msg = 'check passed: %s would be re-imaged with %s' % (p['domain'], p['template'])
        elif end.get('result') == 'reimaged':
            msg = '%s re-imaged with %s' % (p['domain'], p['template'])
        else:
            msg = 'vm-reimage ended with exit status 0 (%s)' % end.get('result')
        module.exit_json(msg=msg, ansible_facts=dict(vm_reimage_result=end), **result)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == '__main__':
    main()
