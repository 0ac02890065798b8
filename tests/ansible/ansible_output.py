#!/usr/bin/env python3
"""Reads what reimage.yml's runs reported from ansible-playbook's output (the default callback).

  ansible_output.py results FILE   each vm_reimage result: host, domain, changed, failed, rc, msg
  ansible_output.py summary FILE   the last fleet summary's lines
Tab-separated, one a line; controls in a message are shown escaped.
"""
import json
import re
import sys

# A task's result: how it went, its host, then the JSON, on one line or (at -vvv) over several.
# The callback leaves "failed" out of the JSON; a failed result is the one shown as fatal.
RESULT = re.compile(r'^(ok|changed|fatal): \[([^\]\s]+)\](?:: FAILED!)? => (?=\{)', re.MULTILINE)


def shown(value):
    return json.dumps(value, ensure_ascii=False)[1:-1] if isinstance(value, str) else json.dumps(value)


def results(text):
    decoder = json.JSONDecoder()
    for m in RESULT.finditer(text):
        result = decoder.raw_decode(text, m.end())[0]
        cmd = result.get('cmd')
        if 'record' not in result or not isinstance(cmd, list) or '--domain' not in cmd:
            continue
        result['failed'] = m.group(1) == 'fatal'
        domain = cmd[cmd.index('--domain') + 1]
        print('\t'.join([m.group(2), domain] + [shown(result.get(k)) for k in ('changed', 'failed', 'rc', 'msg')]))


def summary(text):
    at = text.rfind('TASK [Fleet summary')
    if at < 0:
        sys.exit('no fleet summary in the output')
    start = text.index('=> {', at) + 3
    shown_msg = json.JSONDecoder().raw_decode(text, start)[0]['msg']
    for line in shown_msg:
        print(shown(line))


if __name__ == '__main__':
    with open(sys.argv[2], encoding='utf-8', errors='replace') as f:
        {'results': results, 'summary': summary}[sys.argv[1]](f.read())
