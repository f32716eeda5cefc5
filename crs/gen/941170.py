#!/usr/bin/env python3
# Writes the replacement regex of rule 941170 in crs/rx.tsv (one line, to
# standard output).  crs_rx_test checks that the table holds what this prints.
#
# 941170: the shipped-equivalent branches (cur, below) tried first at each start; when they fail at
# a start that is a data:, @import or -moz-binding candidate whose failure kills a scan of
# the rest, the same attempt looks for the first start where an alive kind matches
# (a state machine over which kinds are still alive), (*SKIP)s there or (*COMMIT)s.
import sys, itertools
# the previous replacement, tested equal to the shipped regex, answers at every start
cur = r'''(?i)(?:\W|^)(?:javascript:(?:[\s\S]+[=\\\(\[\.<]|[\s\S]*?(?:\bname\b|\\[ux]\d))|data:(?:(?:[a-z]\w+\/\w[\w+-]+\w)?[;,]|[^;]*+;[\s\S]*?\b(?:base64|charset=)|[^,]*+,[^<]*+<\W*+\w[^>]*+>))|@\W*+i\W*+m\W*+p\W*+o\W*+r\W*+t(?:(?=\W*+u\W*+r\W*+l[^(]*+\()(?:\/\*(?:[\"']|\W*+u\W*+r\W*+l[^(]*+\()|[\"']|\W*+u\W*+r\W*+l[^(]*+\()|(?:[^\w\"'/]|\/(?!\*))*+(?:[\"']|\/\*(?:(?![\"']|\W*+u\W*+r\W*+l)[\s\S](?:(?![\"']|(?<=\w)\W*+u\W*+r\W*+l)[\s\S])*+)?+(?:[\"']|\W*+u\W*+r\W*+l[^(]*+\(|[\s\S][^\"']*+[\"'])))|[^\w-]*+-\W*+m\W*+o\W*+z[^\w-]*+-\W*+b\W*+i\W*+n\W*+d\W*+i\W*+n\W*+g[^:]*+:(?>[\s\S]*?u\W*+r\W*+l)[^(]*+\('''
assert cur.startswith('(?i)')
exact = cur[4:]
W = r'\W*+'
CJ = r'(?:\W|^)javascript:'
CD = r'(?:\W|^)data:'
GJ = r'(?:[\s\S][^=\\\(\[\.<]*+[=\\\(\[\.<]|[\s\S]*?(?:\bname\b|\\[ux]\d))'
L  = r'(?:[a-z]\w+\/\w[\w+-]+\w)?[;,]'
D3 = r'[^;]*+;[\s\S]*?\b(?:base64|charset=)'
D4 = r'[^,]*+,[^<]*+<\W*+\w[^>]*+>'
CI = r'@\W*+i\W*+m\W*+p\W*+o\W*+r\W*+t'
RUN = r'(?:[^\w\"\'/]|\/(?!\*))*+'      # the run after @import up to a quote, "/*", a word character
URLP = r'u\W*+r\W*+l[^(]*+\('            # url ... ( from the 'u'
UG = r'(?>[\s\S]*?u\W*+r\W*+l)[^(]*+\('  # some url ... ( further on
IMPF = CI + RUN + r'(?:[\"\']|\/\*(?:[^\"\']*+[\"\']|' + UG + ')|' + URLP + ')'
IMPQ = CI + RUN + r'(?:[\"\']|\/\*[^\"\']*+[\"\'])'
IMPSTOP = CI + RUN + r'(?:[\"\']|\/\*|u\W*+r\W*+l)'
IMPX = CI + r'(?=\W*?\/\*)'
IMPU = CI + RUN + r'u\W*+r\W*+l'
MP = r'[^\w-]*+-\W*+m\W*+o\W*+z[^\w-]*+-\W*+b\W*+i\W*+n\W*+d\W*+i\W*+n\W*+g'
MOZ = MP + r'[^:]*+:' + UG
BODY = r'(?:\w++|[^\w@](?:[^\w@](?=\W))*+|@(?:\W(?=\W))*+)'

def name(j, d, im): return 's%d%d%s' % (j, d, im)

def state(j, d, im):
    stops, founds, trans = [], [], []
    if j:
        stops.append(CJ); founds.append(CJ + GJ); trans.append((CJ, name(0, d, im)))
    if d:
        stops.append(CD); founds.append(CD + '(?:' + L + '|' + D3 + '|' + D4 + ')'); trans.append((CD, name(j, 0, im)))
    else:
        stops.append(CD + L); founds.append(CD + L)
    if im in ('M', 'F'):
        stops.append(IMPSTOP); founds.append(IMPF)
        trans.append((IMPX, name(j, d, 'X'))); trans.append((IMPU, name(j, d, 'Q')))
    elif im == 'Q':
        stops.append(CI + RUN + r'(?:[\"\']|\/\*)'); founds.append(IMPQ); trans.append((IMPX, name(j, d, 'X')))
    if im == 'M':
        stops.append(MP); founds.append(MOZ); trans.append((MP, name(j, d, 'F')))
    s = '(?:(?!' + '|'.join(stops) + ')' + BODY + ')*+(?:(?=' + '|'.join(founds) + ')'
    for t, n in trans:
        s += '|(?=' + t + r')[\s\S](?&' + n + ')'
    return s + ')'

states = {}
todo = [(1, 0, 'M'), (1, 1, 'X'), (1, 1, 'Q'), (1, 1, 'F')]
while todo:
    st = todo.pop()
    if name(*st) in states: continue
    states[name(*st)] = state(*st)
    body = states[name(*st)]
    for j, d, im in itertools.product((0, 1), (0, 1), 'MFQX'):
        if '(?&' + name(j, d, im) + ')' in body: todo.append((j, d, im))

def handler(cand, st):
    return '(?=' + cand + r')[\s\S](?:(?&' + st + r')(*SKIP)(*F)|(*COMMIT)(*F))'
def run(st): return r'(?:(?&' + st + r')(*SKIP)(*F)|(*COMMIT)(*F))'
# data: a failure at the ':' (a scheme or -moz-binding may start there)
a = 'data:(?:(?:[a-z]'
assert exact.count(a) == 1
i = exact.index(a); j = exact.index('[^>]*+>)', i) + len('[^>]*+>)')
exact = exact[:i] + 'data(?::(?:' + exact[i+len('data:(?:'):j] + '|(?=:)' + run('s10M') + ')' + exact[j:]
# @import: after both of its forms failed, at the end of "@import"
m = r'|[^\w-]*+-\W*+m'
i = exact.index(m)
assert exact[i-1] == ')'
exact = exact[:i-1] + r'|(?=\W*?\/\*)' + run('s11X') + r'|(?=' + RUN + r'u\W*+r\W*+l)' + run('s11Q') + ')' + exact[i:]
# -moz-binding: after its tail failed, at the end of "binding"
t = r'g[^:]*+:(?>[\s\S]*?u\W*+r\W*+l)[^(]*+\('
assert exact.endswith(t)
exact = exact[:-len(t)] + 'g(?:' + t[1:] + '|' + run('s11F') + ')'
define = '(?(DEFINE)' + ''.join('(?<%s>%s)' % (k, v) for k, v in sorted(states.items())) + ')'
out = ('(?i)' + exact + define).replace("\\'", "'")
print(out)
sys.stderr.write('%d states, %d chars\n' % (len(states), len(out)))
