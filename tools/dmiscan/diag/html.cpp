// The audit as one self-contained HTML page: the matrix of rows against
// machines (grouped by identity), a legend with counts, and the dead,
// broad and near-miss lists beside it. No network, no external files.
#include <cstdio>
#include <sstream>

#include "diag/audit.h"
#include "diag/firmware_rules.h"
#include "report.h"

namespace dmiscan::diag {

namespace {

std::string esc(const std::string &raw, bool firmware)
{
    const std::string s = firmware || !is_utf8(raw) ? latin1_to_utf8(raw) : raw;
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        case '\n': o += "&#10;"; break;
        default: o += c;
        }
    }
    return o;
}

std::string user(const std::string &s) { return esc(s, false); }
std::string fw(const std::string &s) { return esc(s, true); }

// A firmware string with its blanks visible: "Dell Inc.··"
std::string shown(const std::optional<std::string> &s)
{
    if (!s)
        return "(empty)";
    std::string v = *s;
    size_t end = v.size();
    while (end > 0 && v[end - 1] == ' ')
        end--;
    std::string r = "\u201c" + fw(v.substr(0, end));
    for (size_t i = end; i < v.size(); i++)
        r += "\u00b7";
    return r + "\u201d";
}

// The file name, with its directory when the name alone says nothing (dump.bin, DMI).
std::string short_name(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return p;
    const std::string base = p.substr(slash + 1);
    static const char *generic[] = {"dump.bin", "dump-smbios2.bin", "fseg.bin", "DMI", "smbios_entry_point"};
    for (const char *g : generic)
        if (base == g && slash > 0) {
            const size_t up = p.find_last_of('/', slash - 1);
            const std::string dir = p.substr(up == std::string::npos ? 0 : up + 1, slash - (up == std::string::npos ? 0 : up + 1));
            return base == "dump-smbios2.bin" ? dir + " (smbios2)" : dir;
        }
    return base;
}

std::string criteria_of(const Row &r)
{
    std::string s;
    for (const Criterion &c : r.criteria)
        if (c.slot && c.slot < 10)
            s += std::string(s.empty() ? "" : "&#10;") + kSlotNames[size_t(c.slot)] + " \u2287 \u201c" + user(c.text) + "\u201d";
    return s.empty() ? "no criteria (matches every machine)" : s;
}

const char *kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#222;background:#fff}
h1{font-size:20px;margin:0 0 4px} h2{font-size:15px;margin:14px 0 4px}
.summary{margin:0 0 10px;color:#444}
.legend{display:flex;gap:18px;align-items:center;margin:8px 0 12px;flex-wrap:wrap}
.legend .item{display:flex;gap:6px;align-items:center}
.sw{display:inline-block;width:16px;height:16px;border:1px solid #999}
.layout{display:flex;gap:24px;align-items:flex-start}
.wrap{overflow:auto;max-width:75vw;max-height:85vh;border:1px solid #ccc}
table.matrix{border-collapse:collapse}
table.matrix th,table.matrix td{border:1px solid #ddd}
th.col{height:190px;white-space:nowrap;vertical-align:bottom;padding:2px;font-weight:normal;font-size:12px}
th.col>div{writing-mode:vertical-rl;transform:rotate(180deg);max-height:188px;overflow:hidden}
th.rowh{text-align:left;white-space:nowrap;font-weight:normal;padding:1px 6px;font-size:12px;max-width:320px;overflow:hidden}
tr.tab th{background:#eef;text-align:left;padding:3px 6px;font-weight:bold}
td.c{width:20px;min-width:20px;height:20px;text-align:center;font-size:12px;padding:0}
td.m,.sw.m{background:#1b8a3a;color:#fff}
td.n,.sw.n{background:#f5b800;color:#000;background-image:repeating-linear-gradient(45deg,transparent 0 3px,rgba(0,0,0,.18) 3px 5px)}
td.o,.sw.o{background:#fff}
tr:hover th.rowh,td.hl{outline:2px solid #36c}
aside{min-width:260px;max-width:420px}
aside ul{margin:0;padding-left:18px;font-size:12px}
.dead{color:#a00}.broad{color:#a50}
#tip{position:fixed;display:none;background:#222;color:#fff;padding:6px 8px;font-size:12px;white-space:pre;pointer-events:none;border-radius:3px;max-width:640px}
)";

const char *kScript = R"(
(function(){
  var cells=document.querySelectorAll('#matrix td.c');
  var m=0,n=0,o=0;
  for(var i=0;i<cells.length;i++){var c=cells[i].classList; if(c.contains('m'))m++; else if(c.contains('n'))n++; else o++;}
  document.getElementById('count-matched').textContent=m;
  document.getElementById('count-near').textContent=n;
  document.getElementById('count-none').textContent=o;
  document.getElementById('legend').setAttribute('data-ready','1');
  var tip=document.getElementById('tip');
  var heads=document.querySelectorAll('#matrix thead th.col');
  document.getElementById('matrix').addEventListener('mouseover',function(e){
    var td=e.target.closest('td.c'); if(!td){tip.style.display='none';return;}
    var row=td.parentNode.querySelector('th.rowh');
    var col=heads[td.cellIndex-1];
    tip.textContent=(td.getAttribute('title')||((row?row.getAttribute('title'):'')+'\n\n'+(col?col.getAttribute('title'):'')));
    tip.style.display='block';
  });
  document.getElementById('matrix').addEventListener('mousemove',function(e){tip.style.left=(e.clientX+14)+'px';tip.style.top=(e.clientY+14)+'px';});
  document.getElementById('matrix').addEventListener('mouseleave',function(){tip.style.display='none';});
})();
)";

}  // namespace

std::string Audit::html() const
{
    std::ostringstream o;
    uint64_t matched_cells = 0, near_cells = 0, drawn_rows = 0, cells_total = 0;
    o << "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>dmiscan audit</title><style>" << kStyle
      << "</style></head><body>\n";
    o << "<h1>dmiscan audit</h1>\n<p class=\"summary\" id=\"summary\">" << machines_ << " machines";
    if (not_present_)
        o << " (" << not_present_ << " ending in \u201cDMI not present\u201d)";
    o << ", " << groups_.size() << " columns (machines grouped by identity";
    if (groups_.size() > opt_.max_groups)
        o << "; after " << opt_.max_groups << " identities the rest share the last column";
    o << "), " << tables_.size() << " tables. Rows that neither match nor nearly match any machine are listed "
         "beside the matrix, not drawn in it.</p>\n";

    // The matrix body first, so the legend can carry the server-side counts too.
    std::ostringstream body;
    body << "<table class=\"matrix\" id=\"matrix\"><thead><tr><th class=\"corner\">row \\ machine</th>";
    for (uint32_t g = 0; g < groups_.size(); g++) {
        const Group &grp = groups_[g];
        std::string title = user(grp.example) + (grp.machines > 1 ? " (+" + std::to_string(grp.machines - 1) + " alike)" : "");
        if (!grp.present)
            title += "&#10;DMI not present";
        for (size_t s = 1; s < 10; s++)
            title += std::string("&#10;") + kSlotNames[s] + ": " + shown(grp.ident[s]);
        body << "<th class=\"col\" data-g=\"" << g << "\" title=\"" << title << "\"><div>[" << g + 1 << "] "
             << user(short_name(grp.example))
             << (grp.machines > 1 ? " \u00d7" + std::to_string(grp.machines) : "") << "</div></th>";
    }
    body << "</tr></thead><tbody>\n";
    for (uint32_t t = 0; t < tables_.size(); t++) {
        body << "<tr class=\"tab\"><th colspan=\"" << groups_.size() + 1 << "\">table " << user(tables_[t].name) << "</th></tr>\n";
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            const RowStats &s = stats_[t][r];
            if (!s.matched && !s.near[0] && !s.near[1] && !s.near[2])
                continue;
            drawn_rows++;
            const Row &row = tables_[t].rows[r];
            body << "<tr data-t=\"" << t << "\" data-r=\"" << r + 1 << "\"><th class=\"rowh\" title=\"" << user(row.ident)
                 << "&#10;" << criteria_of(row) << "\">#" << r + 1 << " " << user(row.ident) << "</th>";
            for (uint32_t g = 0; g < groups_.size(); g++) {
                cells_total++;
                auto it = groups_[g].cells.find({t, r});
                if (it == groups_[g].cells.end()) {
                    body << "<td class=\"c o\"></td>";
                    continue;
                }
                const Cell &c = it->second;
                std::string title = user(row.ident) + "&#10;" + criteria_of(row) + "&#10;&#10;" + user(groups_[g].example);
                for (const Criterion &k : row.criteria)
                    if (k.slot && k.slot < 10) {
                        title += std::string("&#10;") + kSlotNames[size_t(k.slot)] + ": " + shown(groups_[g].ident[size_t(k.slot)]);
                        if (int sib = sibling_slot(k.slot))
                            title += std::string("&#10;") + kSlotNames[size_t(sib)] + ": " + shown(groups_[g].ident[size_t(sib)]);
                    }
                if (c.matched) {
                    matched_cells++;
                    body << "<td class=\"c m\" title=\"matched (" << c.matched << " machine" << (c.matched == 1 ? "" : "s") << ")&#10;"
                         << title << "\">\u25cf</td>";
                } else {
                    near_cells++;
                    body << "<td class=\"c n\" data-near=\"" << near_kinds(c.near) << "\" title=\"near miss: would match with "
                         << near_kinds(c.near) << "&#10;" << title << "\">~</td>";
                }
            }
            body << "</tr>\n";
        }
    }
    body << "</tbody></table>";

    o << "<div class=\"legend\" id=\"legend\">"
      << "<span class=\"item\"><span class=\"sw m\"></span>matched: <b id=\"count-matched\">" << matched_cells << "</b></span>"
      << "<span class=\"item\"><span class=\"sw n\"></span>near miss: <b id=\"count-near\">" << near_cells << "</b></span>"
      << "<span class=\"item\"><span class=\"sw o\"></span>neither: <b id=\"count-none\">" << cells_total - matched_cells - near_cells
      << "</b></span><span class=\"item\">rows drawn: <b id=\"count-rows\">" << drawn_rows << "</b></span></div>\n";
    o << "<div class=\"layout\"><div class=\"wrap\">" << body.str() << "</div>\n<aside>\n";

    for (uint32_t t = 0; t < tables_.size(); t++) {
        std::ostringstream dead, broad_l;
        size_t nd = 0, nb = 0;
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            const Row &row = tables_[t].rows[r];
            if (!stats_[t][r].matched) {
                if (nd < 300)
                    dead << "<li class=\"dead\" title=\"" << criteria_of(row) << "\">#" << r + 1 << " " << user(row.ident) << "</li>";
                nd++;
            }
            const std::string why = broad(t, r);
            if (!why.empty()) {
                broad_l << "<li class=\"broad\" title=\"" << criteria_of(row) << "\">#" << r + 1 << " " << user(row.ident) << ": "
                        << user(why) << "</li>";
                nb++;
            }
        }
        o << "<section class=\"lists\" data-table=\"" << t << "\"><h2>" << user(tables_[t].name) << "</h2>"
          << "<h3 class=\"dead-h\">dead rows: <span class=\"dead-count\">" << nd << "</span></h3><ul>" << dead.str()
          << (nd > 300 ? "<li>\u2026 " + std::to_string(nd - 300) + " more</li>" : "") << "</ul>"
          << "<h3 class=\"broad-h\">broad rows: <span class=\"broad-count\">" << nb << "</span></h3><ul>" << broad_l.str()
          << "</ul></section>\n";
    }
    o << "<h2>near misses: <span id=\"near-total\">" << near_total_ << "</span></h2><ul>";
    for (const NearMiss &n : near_misses())
        o << "<li>" << user(n.machine) << ": " << user(tables_[n.table].name) << " #" << n.row + 1 << " \u201c"
          << user(tables_[n.table].rows[n.row].ident) << "\u201d with " << near_kinds(n.kinds) << "</li>";
    o << "</ul>\n";
    if (!disagree_.empty() || !errors_.empty()) {
        o << "<h2>problems</h2><ul>";
        for (const std::string &d : disagree_)
            o << "<li>" << user(d) << "</li>";
        for (const std::string &e : errors_)
            o << "<li>" << user(e) << "</li>";
        o << "</ul>";
    }
    o << "</aside></div>\n<div id=\"tip\"></div>\n<script>" << kScript << "</script>\n</body></html>\n";
    return o.str();
}

}  // namespace dmiscan::diag
