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
