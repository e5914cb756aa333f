// The audit as one self-contained HTML page. The results travel once, as
// one JSON document inside the page, and the page's script draws the
// matrix from it a page of rows and columns at a time, so a fleet of tens
// of thousands of identities stays a file of a few megabytes and a
// document of a few thousand cells. No network, no external files, and no
// C0 control byte in the file: every string reaches the page through JSON
// with everything but printable ASCII escaped.
#include "diag/html.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "diag/audit.h"
#include "diag/firmware_rules.h"
#include "report.h"
#include "input/error.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

namespace {

// Names and criteria the user gave stay UTF-8 when they are; firmware bytes are Latin-1.
std::string user_text(const std::string &s) { return is_utf8(s) ? s : latin1_to_utf8(s); }

// Strings that repeat across identities (vendors, BIOS versions, the
// directories of the sources) are sent once and referred to by number.
struct Interned {
    std::map<std::string, int> index;
    nlohmann::json list = nlohmann::json::array();
    int operator()(const std::string &utf8)
    {
        auto [it, fresh] = index.emplace(utf8, int(list.size()));
        if (fresh)
            list.push_back(utf8);
        return it->second;
    }
};

// A JSON text safe inside <script>: dump() escapes control bytes and, with
// ensure_ascii, everything past ASCII; '<', '>' and '&' only occur inside
// strings, where their \u escapes mean the same.
std::string script_json(const nlohmann::json &j)
{
    const std::string s = j.dump(-1, ' ', true);
    std::string o;
    o.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '<': o += "\\u003c"; break;
        case '>': o += "\\u003e"; break;
        case '&': o += "\\u0026"; break;
        default: o += c;
        }
    }
    return o;
}

const char *kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:12px;color:#222;background:#fff}
h1{font-size:20px;margin:0 0 4px} h2{font-size:15px;margin:12px 0 4px} h3{font-size:13px;margin:8px 0 2px}
.summary{margin:0 0 8px;color:#444}
.legend,.controls{display:flex;gap:16px;align-items:center;margin:6px 0;flex-wrap:wrap}
.legend .item{display:flex;gap:6px;align-items:center}
.sw{display:inline-block;width:16px;height:16px;border:1px solid #999}
.controls input[type=search]{width:220px}
.layout{display:flex;gap:20px;align-items:flex-start}
.wrap{overflow:auto;max-width:74vw;max-height:80vh;border:1px solid #ccc;position:relative}
@media (max-width:1280px){.layout{flex-direction:column}.wrap{max-width:calc(100vw - 24px)}aside{max-width:none}}
table.matrix{border-collapse:separate;border-spacing:0}
table.matrix th,table.matrix td{border-right:1px solid #ddd;border-bottom:1px solid #ddd}
table.matrix thead th{position:sticky;top:0;background:#f7f7f7;z-index:2}
table.matrix th.rowh,table.matrix th.corner{position:sticky;left:0;background:#f7f7f7;z-index:1}
table.matrix thead th.corner{z-index:3;vertical-align:bottom;text-align:left;font-weight:normal;font-size:12px;padding:4px}
th.col{height:210px;white-space:nowrap;vertical-align:bottom;padding:2px 0;font-weight:normal;font-size:12px;cursor:pointer}
th.col>div{writing-mode:vertical-rl;transform:rotate(180deg);max-height:206px;overflow:hidden;text-overflow:ellipsis;margin:0 auto}
th.col .k{font-weight:bold}
th.rowh{text-align:left;white-space:nowrap;font-weight:normal;padding:1px 6px;font-size:12px;max-width:340px;overflow:hidden;text-overflow:ellipsis;cursor:pointer}
th.rowh .k{color:#555;font-size:11px}
tr.tab th{background:#eef;text-align:left;padding:3px 6px;font-weight:bold;position:sticky;left:0}
td.c{width:24px;min-width:24px;height:20px;text-align:center;font-size:11px;padding:0}
td.m,.sw.m{background:#1b8a3a;color:#fff}
td.n,.sw.n{background:#f5b800;color:#000;background-image:repeating-linear-gradient(45deg,transparent 0 3px,rgba(0,0,0,.18) 3px 5px)}
td.o,.sw.o{background:#fff}
th.sorted{background:#dde8ff!important}
aside{min-width:260px;max-width:440px;font-size:12px}
aside ul{margin:0;padding-left:18px}
.dead{color:#a00}.broad{color:#a50}.muted{color:#777}
#tip{position:fixed;display:none;background:#222;color:#fff;padding:6px 8px;font-size:12px;white-space:pre;pointer-events:none;border-radius:3px;max-width:640px;z-index:9}
button{font-size:12px}
)";

// The page's script. D is the document written by write_html; every other
// state lives in S and is drawn by render().
const char *kScript = R"JS(
(function(){
"use strict";
var t0=performance.now();
var D=JSON.parse(document.getElementById('audit-data').textContent);
var SLOTS=['','bios_vendor','bios_version','bios_date','sys_vendor','product_name','product_version','board_vendor','board_name','board_version'];
var KINDS=['blanks','case','sibling-slot','misspelling'];
function str(i){return i<0?null:D.str[i];}
function $(id){return document.getElementById(id);}
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!=null)e.textContent=text;return e;}
function shown(s){if(s==null)return '(empty)';var m=/ +$/.exec(s);return '\u201c'+(m?s.slice(0,m.index)+'\u00b7'.repeat(m[0].length):s)+'\u201d';}
function nearText(mask){var a=[];for(var k=0;k<4;k++)if(mask&(1<<k))a.push(KINDS[k]);return a.join('+');}
// Rows, flattened over the tables.
var rows=[];
D.tables.forEach(function(t,ti){t.rows.forEach(function(r,ri){
  rows.push({t:ti,r:ri,ident:r[0],action:r[1],crit:r[2],matched:r[3],mids:r[4],near:r[5]+r[6]+r[7]+r[8],nids:r[9],broad:r[10],
    text:(t.name+' #'+(ri+1)+' '+r[0]+' '+r[2].map(function(c){return SLOTS[c[0]]+'='+c[1];}).join(' ')).toLowerCase()});
});});
var N=D.m.length;
function ident(i,s){return str(D.s[i*9+s-1]);}
function source(i){return (D.sd[i]<0?'':D.str[D.sd[i]])+D.sb[i];}
function label(i){if(D.np.indexOf(i)>=0)return '(DMI not present)';
  return [4,5,8].map(function(s){var v=ident(i,s);return v==null?'\u2014':v.trim();}).join(' / ');}
var idText=new Array(N);
function idSearch(i){if(idText[i]===undefined){var a=[source(i)];for(var s=1;s<=9;s++){var v=ident(i,s);if(v!=null)a.push(v);}idText[i]=a.join('\n').toLowerCase();}return idText[i];}
// hit(i,g): 0 none, 16 matched, else the near-miss mask of identity i on row g.
function hit(i,g){var h=D.h[i];for(var k=0;k<h.length;k++){if((h[k]>>4)===g){var c=h[k]&15;return c===0?16:c;}}return 0;}
function criteriaText(r){return r.crit.length?r.crit.map(function(c){return SLOTS[c[0]]+' \u2287 \u201c'+c[1]+'\u201d';}).join('\n'):'no criteria (matches every machine)';}
var drawnRows=[];rows.forEach(function(r,g){if(r.matched||r.nids)drawnRows.push(g);});
// Identities some row matches (2) or nearly matches (1). A page whose rows hit few of the
// identities opens on those: sorted by machines alone, they could all lie pages away.
var hitRank=[],hitIds=0;for(var i=0;i<N;i++){var h=D.h[i],b=0;for(var k=0;k<h.length;k++)b=Math.max(b,(h[k]&15)===0?2:1);hitRank.push(b);if(b)hitIds++;}
var S={colSort:hitIds*2<N?'hits':'machines',rowSort:'table',idFilter:'',rowFilter:'',colPage:0,rowPage:0,pageSize:D.page,rowPageSize:200,deadOpen:{}};
// The run this page reports: its command line, dmiscan's version and when it was written.
(function(){var w=D.run;document.title='dmiscan audit: '+w.command+' ('+w.version+', '+w.time+')';
  $('run').textContent=w.command+' \u2014 dmiscan '+w.version+', written '+w.time;})();

// Legend counts over the whole matrix (every identity against every drawn row).
(function(){var m=0,n=0;for(var i=0;i<N;i++){var h=D.h[i];for(var k=0;k<h.length;k++){if((h[k]&15)===0)m++;else n++;}}
  $('count-matched').textContent=m;$('count-near').textContent=n;$('count-none').textContent=drawnRows.length*N-m-n;
  $('count-rows').textContent=drawnRows.length;$('count-ids').textContent=N;})();

function columns(){
  var f=S.idFilter.toLowerCase(),cols=[];
  for(var i=0;i<N;i++)if(!f||idSearch(i).indexOf(f)>=0)cols.push(i);
  if(S.colSort==='label'){var L={};cols.forEach(function(i){L[i]=label(i).toLowerCase();});cols.sort(function(a,b){return L[a]<L[b]?-1:L[a]>L[b]?1:a-b;});}
  else if(S.colSort==='hits')cols.sort(function(a,b){return hitRank[b]-hitRank[a]||D.m[b]-D.m[a]||a-b;});
  else if(S.colSort.indexOf('row:')===0){var g=+S.colSort.slice(4),K={};cols.forEach(function(i){var h=hit(i,g);K[i]=h===16?2:h?1:0;});
    cols.sort(function(a,b){return K[b]-K[a]||D.m[b]-D.m[a]||a-b;});}
  else cols.sort(function(a,b){return D.m[b]-D.m[a]||a-b;});
  return cols;
}
function rowList(){
  var f=S.rowFilter.toLowerCase(),out=drawnRows.filter(function(g){return !f||rows[g].text.indexOf(f)>=0;});
  if(S.rowSort==='matched')out.sort(function(a,b){return rows[b].matched-rows[a].matched||a-b;});
  else if(S.rowSort==='near')out.sort(function(a,b){return rows[b].near-rows[a].near||a-b;});
  else if(S.rowSort.indexOf('col:')===0){var i=+S.rowSort.slice(4);out.sort(function(a,b){var x=hit(i,a),y=hit(i,b);return (y===16?2:y?1:0)-(x===16?2:x?1:0)||a-b;});}
  return out;
}
function pager(which,first,count,total){
  $(which+'-range').textContent=total?(first+1)+'\u2013'+(first+count)+' of '+total:'none';
}
function render(){
  var t1=performance.now();
  var cols=columns(),rl=rowList();
  var pc=Math.max(1,S.pageSize|0),pr=S.rowPageSize;
  S.colPage=Math.min(S.colPage,Math.max(0,Math.ceil(cols.length/pc)-1));
  S.rowPage=Math.min(S.rowPage,Math.max(0,Math.ceil(rl.length/pr)-1));
  var pcols=cols.slice(S.colPage*pc,S.colPage*pc+pc),prows=rl.slice(S.rowPage*pr,S.rowPage*pr+pr);
  pager('col',S.colPage*pc,pcols.length,cols.length);pager('row',S.rowPage*pr,prows.length,rl.length);
  $('col-prev').disabled=S.colPage===0;$('col-next').disabled=(S.colPage+1)*pc>=cols.length;
  $('row-prev').disabled=S.rowPage===0;$('row-next').disabled=(S.rowPage+1)*pr>=rl.length;
  var table=el('table','matrix');table.id='matrix';
  var thead=el('thead'),tr=el('tr');
  var corner=el('th','corner','row \\ identity');corner.title='columns: system vendor / product / board, and machines; click a row or a column label to sort by it';tr.appendChild(corner);
  pcols.forEach(function(i){
    var th=el('th','col'+(S.rowSort==='col:'+i?' sorted':''));th.dataset.id=i;
    var t=(D.np.indexOf(i)>=0?'DMI not present\n':'')+D.m[i]+' machine'+(D.m[i]===1?'':'s')+', e.g. '+source(i);
    for(var s=1;s<=9;s++)t+='\n'+SLOTS[s]+': '+shown(ident(i,s));
    th.title=t;
    var d=el('div');d.appendChild(el('span','k','\u00d7'+D.m[i]+' '));d.appendChild(document.createTextNode(label(i)));th.appendChild(d);
    tr.appendChild(th);
  });
  thead.appendChild(tr);table.appendChild(thead);
  var tbody=el('tbody'),lastT=-1;
  prows.forEach(function(g){
    var r=rows[g];
    if(S.rowSort==='table'&&r.t!==lastT){lastT=r.t;var tt=el('tr','tab'),th=el('th',null,'table '+D.tables[r.t].name);th.colSpan=pcols.length+1;tt.appendChild(th);tbody.appendChild(tt);}
    var row=el('tr');row.dataset.t=r.t;row.dataset.r=r.r+1;
    var h=el('th','rowh'+(S.colSort==='row:'+g?' sorted':''));h.dataset.g=g;
    h.title=D.tables[r.t].name+' #'+(r.r+1)+' '+r.ident+'\n'+criteriaText(r)+'\n'+r.matched+' machines matched ('+r.mids+' identities), '+r.near+' near misses';
    h.appendChild(document.createTextNode('#'+(r.r+1)+' '+r.ident+' '));
    h.appendChild(el('span','k',r.matched+'\u2713 '+r.near+'~'));
    row.appendChild(h);
    pcols.forEach(function(i){
      var c=hit(i,g);
      if(!c){row.appendChild(el('td','c o'));return;}
      var td=el('td',c===16?'c m':'c n',String(D.m[i]));
      var t=(c===16?'matched':'near miss: would match with '+nearText(c))+' ('+D.m[i]+' machine'+(D.m[i]===1?'':'s')+')\n'+r.ident+'\n'+criteriaText(r)+'\n\n'+source(i);
      r.crit.forEach(function(k){t+='\n'+SLOTS[k[0]]+': '+shown(ident(i,k[0]));
        var sib={5:8,8:5,4:7,7:4}[k[0]];if(sib)t+='\n'+SLOTS[sib]+': '+shown(ident(i,sib));});
      td.title=t;if(c!==16)td.dataset.near=nearText(c);
      row.appendChild(td);
    });
    tbody.appendChild(row);
  });
  table.appendChild(tbody);
  var wrap=$('wrap');wrap.textContent='';wrap.appendChild(table);
  lists(cols,rl);
  $('colsort').value=S.colSort.indexOf('row:')===0?'row':S.colSort;
  $('rowsort').value=S.rowSort.indexOf('col:')===0?'col':S.rowSort;
  var ms=performance.now()-t1;
  var lg=$('legend');lg.dataset.renderMs=ms.toFixed(1);lg.dataset.drawnCols=pcols.length;lg.dataset.drawnRows=prows.length;
  lg.dataset.ready='1';
  window.auditRenders=(window.auditRenders||0)+1;
}
function lists(cols,rl){
  var aside=$('lists');aside.textContent='';
  var f=S.rowFilter.toLowerCase();
  D.tables.forEach(function(t,ti){
    var sec=el('section','lists');sec.dataset.table=ti;sec.appendChild(el('h2',null,t.name));
    var dead=[],broad=[];
    rows.forEach(function(r,g){if(r.t!==ti||(f&&r.text.indexOf(f)<0))return;if(!r.matched)dead.push(r);if(r.broad)broad.push(r);});
    // Dead rows fold away (folded from the start when there are more than 5), and stay as the reader left them.
    var det=el('details','dead-list');det.dataset.table=ti;det.open=S.deadOpen[ti]!==undefined?S.deadOpen[ti]:dead.length<=5;
    det.addEventListener('toggle',function(){S.deadOpen[ti]=det.open;});
    var h=el('summary','dead-h','dead rows: ');h.appendChild(el('span','dead-count',String(dead.length)));det.appendChild(h);
    var ul=el('ul');dead.slice(0,300).forEach(function(r){var li=el('li','dead','#'+(r.r+1)+' '+r.ident);li.title=criteriaText(r);ul.appendChild(li);});
    if(dead.length>300)ul.appendChild(el('li','muted','\u2026 '+(dead.length-300)+' more'));det.appendChild(ul);sec.appendChild(det);
    h=el('h3','broad-h','broad rows: ');h.appendChild(el('span','broad-count',String(broad.length)));sec.appendChild(h);
    ul=el('ul');broad.slice(0,300).forEach(function(r){var li=el('li','broad','#'+(r.r+1)+' '+r.ident+': '+r.broad);li.title=criteriaText(r);ul.appendChild(li);});
    sec.appendChild(ul);aside.appendChild(sec);
  });
  // Near misses once per row, identity and fault, for the rows and identities the filters keep.
  // One pass over the kept identities' hits, in buckets by row: linear in the hits, not rows times identities.
  var order={};rl.forEach(function(g,n){order[g]=n;});
  var buckets=[],total=0;
  cols.forEach(function(i){var h=D.h[i];for(var x=0;x<h.length;x++){var c=h[x]&15,g=h[x]>>4;
    if(!c||order[g]===undefined)continue;
    for(var k=0;k<4;k++)if(c&(1<<k)){total++;var b=buckets[order[g]]||(buckets[order[g]]=[]);if(b.length<300)b.push([g,i,k]);}}});
  var items=[];for(var n=0;n<buckets.length&&items.length<300;n++)if(buckets[n])items=items.concat(buckets[n].slice(0,300-items.length));
  var h2=el('h2',null,'near misses: ');var nt=el('span',null,String(total));nt.id='near-total';h2.appendChild(nt);aside.appendChild(h2);
  aside.appendChild(el('p','muted','one line per row, identity and fault; the number of machines of the identity and an example'));
  var ul=el('ul');
  items.forEach(function(x){var r=rows[x[0]],i=x[1];
    var li=el('li',null,D.tables[r.t].name+' #'+(r.r+1)+' \u201c'+r.ident+'\u201d with '+KINDS[x[2]]+': '+D.m[i]+' machine'+(D.m[i]===1?'':'s')+' ('+label(i)+'), e.g. '+source(i));
    li.className='near';ul.appendChild(li);});
  if(total>items.length)ul.appendChild(el('li','muted','\u2026 '+(total-items.length)+' more'));
  aside.appendChild(ul);
  if(D.problems.length){aside.appendChild(el('h2',null,'problems'));ul=el('ul');D.problems.forEach(function(p){ul.appendChild(el('li',null,p));});aside.appendChild(ul);}
}
var timer=null;
function later(){clearTimeout(timer);timer=setTimeout(render,120);}
$('filter-ids').addEventListener('input',function(e){S.idFilter=e.target.value;S.colPage=0;later();});
$('filter-rows').addEventListener('input',function(e){S.rowFilter=e.target.value;S.rowPage=0;later();});
$('colsort').addEventListener('change',function(e){if(e.target.value!=='row'){S.colSort=e.target.value;S.colPage=0;render();}});
$('rowsort').addEventListener('change',function(e){if(e.target.value!=='col'){S.rowSort=e.target.value;S.rowPage=0;render();}});
$('pagesize').value=S.pageSize;
$('pagesize').addEventListener('change',function(e){S.pageSize=Math.max(1,+e.target.value||D.page);S.colPage=0;render();});
$('col-prev').onclick=function(){S.colPage--;render();};$('col-next').onclick=function(){S.colPage++;render();};
$('row-prev').onclick=function(){S.rowPage--;render();};$('row-next').onclick=function(){S.rowPage++;render();};
$('wrap').addEventListener('click',function(e){
  var rh=e.target.closest('th.rowh'),ch=e.target.closest('th.col');
  if(rh){S.colSort='row:'+rh.dataset.g;S.colPage=0;render();}
  else if(ch){S.rowSort='col:'+ch.dataset.id;S.rowPage=0;render();}
});
render();
$('legend').dataset.loadMs=(performance.now()-t0).toFixed(1);
})();
)JS";

}  // namespace

void Audit::write_html(std::ostream &out) const
{
    using nlohmann::json;
    Interned str;
    json d;
    d["machines"] = machines_;
    d["page"] = opt_.max_columns;
    d["run"] = {{"command", user_text(header_.command_line)}, {"version", user_text(header_.version)}, {"time", header_.time}};
    d["tables"] = json::array();
    uint32_t offset = 0;
    std::vector<uint32_t> first_row;  // global row number of each table's first row
    for (uint32_t t = 0; t < tables_.size(); t++) {
        first_row.push_back(offset);
        offset += uint32_t(tables_[t].rows.size());
        json jt = {{"name", user_text(tables_[t].name)}, {"builtin", tables_[t].builtin}};
        json rows = json::array();
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            const Row &row = tables_[t].rows[r];
            const RowStats &s = stats_[t][r];
            json crit = json::array();
            for (const Criterion &c : row.criteria)
                if (c.slot > DMI_NONE && c.slot < DMI_STRING_MAX)
                    crit.push_back({int(c.slot), user_text(c.text)});
            rows.push_back({user_text(row.ident), row.action, crit, s.matched, s.matched_identities, s.near[0], s.near[1],
                            s.near[2], s.near[3], s.near_identities, broad(t, r)});
        }
        jt["rows"] = std::move(rows);
        d["tables"].push_back(std::move(jt));
    }
    // Identities as parallel arrays: machines, nine string numbers each,
    // the example source split into its directory (shared) and its name,
    // and the rows hit, each as row * 16 + (0 matched, else the near-miss kinds).
    json m = json::array(), s = json::array(), sd = json::array(), sb = json::array(), h = json::array(),
         np = json::array();
    for (uint32_t i = 0; i < ids_.size(); i++) {
        const Identity &id = ids_[i];
        m.push_back(id.machines);
        if (!id.present)
            np.push_back(i);
        for (const sim::SlotName &n : sim::kSlotNames)
            s.push_back(id.ident[n.slot] ? str(latin1_to_utf8(*id.ident[n.slot])) : -1);
        const std::string src = latin1_to_utf8(id.examples.front());
        const size_t slash = src.find_last_of('/');
        sd.push_back(slash == std::string::npos ? -1 : str(src.substr(0, slash + 1)));
        sb.push_back(slash == std::string::npos ? src : src.substr(slash + 1));
        json hits = json::array();
        for (const Hit &x : id.hits)
            hits.push_back((first_row[x.table] + x.row) * 16 + (x.matched ? 0 : x.near));
        h.push_back(std::move(hits));
    }
    d["m"] = std::move(m);
    d["s"] = std::move(s);
    d["sd"] = std::move(sd);
    d["sb"] = std::move(sb);
    d["h"] = std::move(h);
    d["np"] = std::move(np);
    d["str"] = std::move(str.list);
    json problems = json::array();
    for (const std::string &x : disagree_)
        problems.push_back("disagreement: " + user_text(x));
    for (const std::string &x : errors_)
        problems.push_back("error: " + user_text(x));
    if (disagree_total_ > disagree_.size())
        problems.push_back(std::to_string(disagree_total_ - disagree_.size()) + " more disagreements");
    if (errors_total_ > errors_.size())
        problems.push_back(std::to_string(errors_total_ - errors_.size()) + " more errors");
    d["problems"] = std::move(problems);

    out << "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>dmiscan audit</title><style>" << kStyle
        << "</style></head><body>\n<h1>dmiscan audit</h1>\n<p class=\"muted\" id=\"run\"></p>\n<p class=\"summary\" id=\"summary\">" << machines_ << " machines";
    if (not_present_)
        out << " (" << not_present_ << " ending in \u201cDMI not present\u201d)";
    out << ", <span id=\"count-ids\"></span> distinct identities (machines with the same nine strings), " << tables_.size()
        << " tables";
    if (warnings_total_)
        out << ", " << warnings_total_ << " loader warnings";
    out << ". Each cell holds the number of machines of its identity; rows that neither match nor nearly match any "
           "machine are listed beside the matrix, not drawn in it.</p>\n"
           "<div class=\"legend\" id=\"legend\">"
           "<span class=\"item\"><span class=\"sw m\"></span>matched: <b id=\"count-matched\"></b></span>"
           "<span class=\"item\"><span class=\"sw n\"></span>near miss: <b id=\"count-near\"></b></span>"
           "<span class=\"item\"><span class=\"sw o\"></span>neither: <b id=\"count-none\"></b></span>"
           "<span class=\"item\">rows drawn: <b id=\"count-rows\"></b></span></div>\n"
           "<div class=\"controls\">"
           "<label>identities <input type=\"search\" id=\"filter-ids\" placeholder=\"filter: vendor, product, file\"></label>"
           "<label>rows <input type=\"search\" id=\"filter-rows\" placeholder=\"filter: ident, criteria\"></label>"
           "<label>columns by <select id=\"colsort\"><option value=\"machines\">machines</option>"
           "<option value=\"hits\">matched, then near, first</option>"
           "<option value=\"label\">name</option><option value=\"row\">the row clicked</option></select></label>"
           "<label>rows by <select id=\"rowsort\"><option value=\"table\">table order</option>"
           "<option value=\"matched\">machines matched</option><option value=\"near\">near misses</option>"
           "<option value=\"col\">the column clicked</option></select></label>"
           "<label>columns per page <input type=\"number\" id=\"pagesize\" min=\"1\" style=\"width:5em\"></label>"
           "<span class=\"muted\">click a row label to sort the columns by it, a column label to sort the rows</span>"
           "</div>\n<div class=\"controls\">"
           "<span>identities <b id=\"col-range\"></b> <button id=\"col-prev\">\u2190</button><button id=\"col-next\">\u2192</button></span>"
           "<span>rows <b id=\"row-range\"></b> <button id=\"row-prev\">\u2191</button><button id=\"row-next\">\u2193</button></span>"
           "</div>\n<div class=\"layout\"><div class=\"wrap\" id=\"wrap\"></div>\n<aside id=\"lists\"></aside></div>\n"
           "<noscript>The matrix is drawn by the page's script; the same results are in dmiscan audit --json.</noscript>\n"
           "<script type=\"application/json\" id=\"audit-data\">"
        << script_json(d) << "</script>\n<script>" << kScript << "</script>\n</body></html>\n";
}

}  // namespace dmiscan::diag

// ---------------------------------------------------------------------------
// PageFile (html.h)

namespace dmiscan::diag {

namespace {

std::string dir_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string real(const std::string &path)
{
    char *r = realpath(path.c_str(), nullptr);
    if (!r)
        return {};
    std::string s = r;
    std::free(r);
    return s;
}

// The temporary file being written, removed by a signal that ends the process.
char g_temp[4096];

void remove_temp_and_die(int sig)
{
    if (g_temp[0])
        unlink(g_temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

PageFile::PageFile(const std::string &path, const std::vector<std::string> &inputs) : path_(path)
{
    if (path.empty() || path.back() == '/')
        throw InputError((path.empty() ? std::string("--html") : path) + ": not a file name");
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        const char *what = S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISDIR(st.st_mode) ? "a directory" : nullptr;
        if (what)
            throw InputError(path + ": is " + what + "; the page is written only over a regular file or a new name");
        for (const std::string &in : inputs) {
            struct stat is;
            if (stat(in.c_str(), &is) == 0 && is.st_dev == st.st_dev && is.st_ino == st.st_ino)
                throw InputError(path + ": is one of the machines audited (" + in + "); write the page elsewhere");
        }
    } else if (errno != ENOENT) {
        throw InputError(path + ": " + std::strerror(errno));
    }
    const std::string dir = dir_of(path);
    const std::string rdir = real(dir);
    if (rdir.empty())
        throw InputError(path + ": its directory " + dir + ": " + std::strerror(errno));
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        throw InputError(path + ": cannot write in " + dir + ": " + std::strerror(errno));
    const std::string rpath = rdir + (rdir == "/" ? "" : "/") + base_of(path);
    for (const std::string &in : inputs) {
        struct stat is;
        if (stat(in.c_str(), &is) != 0 || !S_ISDIR(is.st_mode))
            continue;
        const std::string rin = real(in);
        if (!rin.empty() && rpath.compare(0, rin.size() + 1, rin + "/") == 0)
            throw InputError(path + ": lies inside " + in + ", which is audited: the page would be read as a machine; "
                                                           "write it elsewhere");
    }
}

void PageFile::write(const std::string &bytes) const
{
    struct stat st;
    mode_t mode;
    if (stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    const std::string dir = dir_of(path_);
    std::string tmpl = dir + "/." + base_of(path_) + ".XXXXXX";
    if (tmpl.size() >= sizeof g_temp)
        throw InputError(path_ + ": the name is too long");
    // A file-size limit makes write() fail with EFBIG instead of ending the process.
    struct sigaction ign{}, old_xfsz{}, die{}, old_term{}, old_int{}, old_hup{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old_xfsz);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    const int fd = mkstemp(name.data());
    const int mk_errno = errno;
    if (fd >= 0) {
        std::memcpy(g_temp, name.data(), name.size());
        die.sa_handler = remove_temp_and_die;
        sigaction(SIGTERM, &die, &old_term);
        sigaction(SIGINT, &die, &old_int);
        sigaction(SIGHUP, &die, &old_hup);
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (fd < 0) {
        sigaction(SIGXFSZ, &old_xfsz, nullptr);
        throw InputError(path_ + ": cannot create a file in " + dir + ": " + std::strerror(mk_errno));
    }
    std::string error;
    size_t done = 0;
    while (done < bytes.size() && error.empty()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = std::string("write failed: ") + (n < 0 ? std::strerror(errno) : "no progress");
        else
            done += size_t(n);
    }
    if (error.empty() && fchmod(fd, mode) != 0)
        error = std::string("cannot set its permissions: ") + std::strerror(errno);
    if (error.empty() && fsync(fd) != 0)
        error = std::string("write failed: ") + std::strerror(errno);
    if (close(fd) != 0 && error.empty())
        error = std::string("write failed: ") + std::strerror(errno);
    if (error.empty() && rename(name.data(), path_.c_str()) != 0)
        error = std::string("cannot rename the new page over it: ") + std::strerror(errno);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    if (!error.empty())
        unlink(name.data());
    g_temp[0] = 0;
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGXFSZ, &old_xfsz, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (!error.empty())
        throw InputError(path_ + ": " + error + "; the page was not written" +
                         (access(path_.c_str(), F_OK) == 0 ? " and the old file is as it was" : ""));
}

}  // namespace dmiscan::diag
