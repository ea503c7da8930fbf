/* Velmoria report page charts, the form's Tab key and its "Tables" panel;
   the dashboard page's tile charts, refresh select and form controls. Charts need Chart.js 1.0.2
   and Underscore.js 1.8.3, loaded by the page before this file. */

var chart; // the chart drawn last

// The element whose chart is being drawn (a dashboard tile), or null while
// the report page's own chart is drawn.
var chartRoot = null;
// The legend fitters of a dashboard's ratio tiles, all run on a resize.
var tileLegendFitters = [];
// The charts of a dashboard's tiles, in the order drawn: {element, chart}.
var tileCharts = [];

/* Palette: series or segment n takes entry n % 12. */
var colourRGB = [
  [151, 187, 205], [220, 220, 220], [70, 191, 189], [255, 76, 45],
  [105, 101, 111], [154, 179, 105], [253, 199, 0], [148, 159, 177],
  [211, 191, 178], [143, 50, 52], [183, 190, 219], [228, 139, 23]
];

var shortDayNames = ["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"];

/* Draws the chart of `result` ({type, data}) in the canvas "chart". */
function renderChart(result) {
  Chart.defaults.global.responsive = false;
  Chart.defaults.global.pointHitDetectionRadius = 1;

  // Only chart types look up the canvas: pages of other types have none.
  if (result.type === "ratio") {
    renderDoughnutChart(chartContext(), result.data);
  } else if (result.type === "progress") {
    renderLineChart(chartContext(), result.data);
  } else if (result.type === "bar") {
    renderBarChart(chartContext(), result.data, chartElement("chart-legend"));
  } else {
    console.log("Unhandled type: " + result.type);
  }
}

/* Draws the chart of a dashboard tile as renderChart draws a report page's,
   into the chart elements inside `root`. */
function renderTileChart(root, result) {
  chartRoot = root;
  var before = chart;
  try {
    renderChart(result);
    if (chart !== before) tileCharts.push({element: root, chart: chart});
  } finally {
    chartRoot = null;
  }
}

/* The chart element `id` of the chart being drawn: the report page's, or the
   one inside the tile being drawn. */
function chartElement(id) {
  if (chartRoot === null) return document.getElementById(id);
  return chartRoot.querySelector("[id=\"" + id + "\"]");
}

function chartContext() {
  return chartElement("chart").getContext("2d");
}

/* Line chart of a progress result: a time column, then one column per series. */
function renderLineChart(ctx, rawData) {
  // A result without rows has null lists.
  var columns = rawData.columns || [];
  var rows = rawData.rows || [];
  var dateColumn = _.first(columns);
  var seriesColumns = _.rest(columns);
  if (seriesColumns.length === 0) {
    return; // nothing to draw; the library cannot lay out an empty chart
  }

  var labels = _.map(rows, function(row) {
    return shortDate(new Date(row[dateColumn]));
  });

  var datasets = _.map(seriesColumns, function(column, n) {
    var rgb = colourRGB[n % colourRGB.length];
    return {
      label: column,
      data: _.pluck(rows, column),
      fillColor: rgbDataToColour(rgb, 0.4),
      strokeColor: rgbDataToColour(rgb, 0.9),
      pointColor: rgbDataToColour(rgb, 0.9),
      pointHighlightFill: "#fff",
      pointHighlightStroke: "rgba(220,220,220,1)"
    };
  });

  var tooltip = "<%= datasetLabel %>: <%= value %>";
  chart = new Chart(ctx).Line({labels: labels, datasets: datasets}, {
    tooltipTemplate: tooltip,
    multiTooltipTemplate: tooltip,
    barValueSpacing: 5,
    barDatasetSpacing: 1,
    pointDotRadius: 5,
    pointHitDetectionRadius: 1
  });
}

/* Bar chart of a bar result: the categories in the first column, then one
   column per series. The series' legend goes into `legendElement` (when
   given). Returns the chart, or undefined when there is nothing to draw. */
function renderBarChart(ctx, rawData, legendElement) {
  // A result without rows has null lists.
  var columns = rawData.columns || [];
  var rows = rawData.rows || [];
  var labelColumn = _.first(columns);
  var seriesColumns = _.rest(columns);
  if (seriesColumns.length === 0) {
    return undefined; // nothing to draw; the library cannot lay out an empty chart
  }

  var labels = _.pluck(rows, labelColumn);

  // The colours of a progress chart's series, series n taking entry n % 12.
  var datasets = _.map(seriesColumns, function(column, n) {
    var rgb = colourRGB[n % colourRGB.length];
    return {
      label: column,
      data: _.pluck(rows, column),
      fillColor: rgbDataToColour(rgb, 0.4),
      strokeColor: rgbDataToColour(rgb, 0.9),
      highlightFill: "#fff",
      highlightStroke: "rgba(220,220,220,1)"
    };
  });

  var tooltip = "<%= datasetLabel %>: <%= value %>";
  chart = new Chart(ctx).Bar({labels: labels, datasets: datasets}, {
    tooltipTemplate: tooltip,
    multiTooltipTemplate: tooltip,
    barValueSpacing: 5,
    barDatasetSpacing: 1,
    // Series names are column names from the query: escaped, so they show
    // as text, never markup.
    legendTemplate:
      "<ul class=\"<%= name.toLowerCase() %>-legend\">" +
      "<% for (var i = 0; i < datasets.length; i++) { %>" +
      "<li><span class=\"block\" style=\"background-color:<%= datasets[i].fillColor %>\"></span>" +
      "<span class=\"text\"><%= _.escape(datasets[i].label) %></span></li>" +
      "<% } %></ul>"
  });

  if (legendElement) legendElement.innerHTML = chart.generateLegend();
  return chart;
}

/* Doughnut chart of a ratio result: labels in the first column, values in
   the second; further columns are ignored. */
function renderDoughnutChart(ctx, rawData) {
  var columns = rawData.columns || [];
  var rows = rawData.rows || [];

  var segments = _.map(rows, function(row, n) {
    var rgb = colourRGB[n % colourRGB.length];
    return {
      label: row[columns[0]],
      value: row[columns[1]],
      color: rgbDataToColour(rgb, 1),
      highlight: rgbDataToColour(rgb, 0.8)
    };
  });

  chart = new Chart(ctx).Doughnut(segments, {
    animationSteps: 30,
    animationEasing: "easeOut",
    percentageInnerCutout: 45,
    // The share is the segment's angle in radians over 6.283, in percent.
    tooltipTemplate: "<%= label %>: <%= value %> (<%= (circumference / 6.283 * 100).toFixed(2) %>%)",
    // Labels are query results: escaped, so they show as text, never markup.
    legendTemplate:
      "<ul class=\"<%= name.toLowerCase() %>-legend\">" +
      "<% for (var i = 0; i < segments.length; i++) { %>" +
      "<li><span class=\"block\" style=\"background-color:<%= segments[i].fillColor %>\"></span>" +
      "<span class=\"text\"><%= _.escape(segments[i].label) %></span></li>" +
      "<% } %></ul>"
  });

  var legend = chartElement("chart-legend");
  legend.innerHTML = chart.generateLegend();

  var space = chartRoot === null ? null : chartElement("chart-space");
  var fitLegendHeight = function() {
    legend.style.height = (space || document.getElementById("chart-space")).clientHeight + "px";
  };
  fitLegendHeight();
  if (chartRoot === null) {
    window.onresize = fitLegendHeight;
  } else {
    // Each ratio tile keeps its own legend fitted.
    tileLegendFitters.push(fitLegendHeight);
    window.onresize = function() {
      tileLegendFitters.forEach(function(fit) { fit(); });
    };
  }
}

/* A date in the browser's local time as in "Sa, 08. 08. '15". */
function shortDate(d) {
  return shortDayNames[d.getDay()] + ", " + twoDigits(d.getDate()) + ". " +
      twoDigits(d.getMonth() + 1) + ". '" + String(d.getFullYear()).substring(2);
}

function twoDigits(n) {
  return ("0" + n).slice(-2);
}

/* "rgba(r,g,b,opacity)" of a palette entry; no or zero opacity counts as 1. */
function rgbDataToColour(rgbDat, opacity) {
  return "rgba(" + rgbDat[0] + "," + rgbDat[1] + "," + rgbDat[2] + "," + (opacity || 1) + ")";
}

/* Tab in the page's first text area types a tab (replacing any selection)
   instead of moving the focus. */
function allowTextareaTabs() {
  var textarea = document.getElementsByTagName("textarea")[0];
  if (!textarea) return;
  textarea.addEventListener("keydown", function(e) {
    if (e.keyCode !== 9) return;
    var start = this.selectionStart;
    this.value = this.value.substring(0, start) + "\t" + this.value.substring(this.selectionEnd);
    this.selectionStart = this.selectionEnd = start + 1;
    e.preventDefault();
  });
}

/* The dashboard page's refresh select reloads the page with the period
   chosen (its form carries the page's parameter values along). */
function allowDashboardRefresh() {
  var select = document.getElementById("refresh");
  if (!select) return;
  select.addEventListener("change", function() {
    select.form.submit();
  });
}

/* The dashboard form's tile list: move a tile up or down, take it out, and
   add the report chosen in the select (once). The tiles the service sent
   are in the page already; this only moves, adds and removes their rows. */
function allowDashboardEditing() {
  var list = document.getElementById("dashboard-tiles");
  var select = document.getElementById("add-report");
  var add = document.getElementById("add-tile");
  if (!list) return;

  list.addEventListener("click", function(e) {
    var button = e.target.closest("[data-tile-action]");
    if (!button) return;
    var row = button.closest("li");
    var action = button.getAttribute("data-tile-action");
    if (action === "up" && row.previousElementSibling) {
      list.insertBefore(row, row.previousElementSibling);
    } else if (action === "down" && row.nextElementSibling) {
      list.insertBefore(row.nextElementSibling, row);
    } else if (action === "remove") {
      list.removeChild(row);
    }
  });

  if (!select || !add) return;
  add.addEventListener("click", function() {
    var option = select.options[select.selectedIndex];
    if (!option) return;
    var id = option.value;
    var present = Array.prototype.some.call(list.querySelectorAll("input[name=tile]"),
                                            function(input) { return input.value === id; });
    if (present) return;
    list.appendChild(tileRow(id, option.text));
  });
}

/* A row of the dashboard form's tile list, as the service writes one. */
function tileRow(id, name) {
  var row = document.createElement("li");
  row.className = "list-group-item dashboard-tile-row";
  var input = document.createElement("input");
  input.type = "hidden";
  input.name = "tile";
  input.value = id;
  row.appendChild(input);
  var label = document.createElement("span");
  label.className = "tile-name";
  label.textContent = name;
  row.appendChild(label);
  row.appendChild(document.createTextNode(" "));
  var width = document.createElement("label");
  width.className = "checkbox-inline tile-half";
  var half = document.createElement("input");
  half.type = "checkbox";
  half.name = "half";
  half.value = id;
  width.appendChild(half);
  width.appendChild(document.createTextNode(" Half width"));
  row.appendChild(width);
  var buttons = document.createElement("span");
  buttons.className = "btn-group btn-group-sm pull-right";
  [["up", "fa-arrow-up", "Move up"], ["down", "fa-arrow-down", "Move down"],
   ["remove", "fa-times", "Take out"]].forEach(function(b) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = "btn btn-default";
    button.setAttribute("data-tile-action", b[0]);
    button.title = b[2];
    var icon = document.createElement("span");
    icon.className = "fa " + b[1];
    button.appendChild(icon);
    buttons.appendChild(button);
  });
  row.appendChild(buttons);
  return row;
}

/* Words that PostgreSQL reserves (fully, or as table and column names): a
   name spelled like one must be quoted. */
var reservedWords = wordSet(
  "all analyse analyze and any array as asc asymmetric authorization binary both case cast " +
  "check collate collation column concurrently constraint create cross current_catalog " +
  "current_date current_role current_schema current_time current_timestamp current_user " +
  "default deferrable desc distinct do else end except false fetch for foreign freeze from " +
  "full grant group having ilike in initially inner intersect into is isnull join lateral " +
  "leading left like limit localtime localtimestamp natural not notnull null offset on only " +
  "or order outer overlaps placing primary references returning right select session_user " +
  "similar some symmetric system_user table tablesample then to trailing true union unique " +
  "user using variadic verbose when where window with");

function wordSet(text) {
  var set = {};
  text.split(" ").forEach(function(w) { set[w] = true; });
  return set;
}

/* `name` as it may stand in SQL: as it is when it is a plain lower-case
   identifier that is no reserved word, else in double quotes (inner double
   quotes doubled). */
function quoteIdentifier(name) {
  if (/^[a-z_][a-z0-9_$]*$/.test(name) && !reservedWords.hasOwnProperty(name)) return name;
  return '"' + name.replace(/"/g, '""') + '"';
}

/* Replaces the selection of `textarea` (or nothing, at the caret) by
   `text`, puts the caret after it and gives the text area the focus. */
function insertAtCursor(textarea, text) {
  var start = textarea.selectionStart;
  var end = textarea.selectionEnd;
  textarea.value = textarea.value.substring(0, start) + text + textarea.value.substring(end);
  textarea.selectionStart = textarea.selectionEnd = start + text.length;
  textarea.focus();
}

/* The form's "Tables" panel beside the query box: the tables, views and
   columns the service's role may read (GET /schema.json, fetched once the
   page has loaded), a filter box narrowing them by name, and a click on a
   name inserting it at the query's cursor. Without the listing (no script,
   or the request failed) the form stays as it is. */
function schemaPanel() {
  var panel = document.getElementById("schema-panel");
  var textarea = document.getElementsByTagName("textarea")[0];
  if (!panel || !textarea || !window.fetch) return;

  var listing = null; // the whole listing, as fetched first
  var shown = null;   // the listing the list shows (a narrower one after ?q=)
  var pending = 0;    // the number of the last filter request

  var head = document.createElement("div");
  head.className = "schema-head";
  head.textContent = "Tables";
  var filter = document.createElement("input");
  filter.type = "search";
  filter.className = "form-control input-sm schema-filter";
  filter.placeholder = "Filter";
  filter.setAttribute("aria-label", "Filter tables and columns");
  var list = document.createElement("ul");
  list.className = "schema-tables";
  var note = document.createElement("div");
  note.className = "schema-note";

  function fetchListing(q) {
    var url = "/schema.json" + (q ? "?q=" + encodeURIComponent(q) : "");
    return fetch(url, {credentials: "same-origin", headers: {"Accept": "application/json"}})
      .then(function(r) {
        return r.json().then(function(body) {
          if (!r.ok) throw new Error(body.message || ("status " + r.status));
          return body;
        });
      });
  }

  function contains(name, needle) {
    return needle === "" || name.toLowerCase().indexOf(needle) >= 0;
  }

  function nameButton(cls, label, insert) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "btn btn-link " + cls;
    b.textContent = label;
    b.addEventListener("click", function() { insertAtCursor(textarea, insert); });
    return b;
  }

  function render() {
    var needle = filter.value.toLowerCase();
    list.textContent = "";
    var count = 0;
    (shown.tables || []).forEach(function(t) {
      var tableMatch = contains(t.name, needle);
      var columns = tableMatch ? t.columns : t.columns.filter(function(c) {
        return contains(c.name, needle);
      });
      if (!tableMatch && columns.length === 0) return;
      count++;
      var item = document.createElement("li");
      item.className = "schema-table";
      var qualified = (t.schema === "public" ? "" : quoteIdentifier(t.schema) + ".") +
        quoteIdentifier(t.name);
      var label = t.schema === "public" ? t.name : t.schema + "." + t.name;
      item.appendChild(nameButton("schema-table-name", label, qualified));
      if (t.kind !== "table") {
        var kind = document.createElement("span");
        kind.className = "schema-kind";
        kind.textContent = t.kind;
        item.appendChild(kind);
      }
      var cols = document.createElement("ul");
      cols.className = "schema-columns";
      columns.forEach(function(c) {
        var li = document.createElement("li");
        li.appendChild(nameButton("schema-column-name", c.name, quoteIdentifier(c.name)));
        var type = document.createElement("span");
        type.className = "schema-type";
        type.textContent = c.type;
        li.appendChild(type);
        cols.appendChild(li);
      });
      item.appendChild(cols);
      list.appendChild(item);
    });
    if (count === 0) note.textContent = needle === "" ? "No readable tables." : "No match.";
    else if (shown.truncated) note.textContent = "Only the first 5,000 columns are listed; filter to find others.";
    else note.textContent = "";
  }

  // A listing cut at its limit holds only part of the catalogue: a filter
  // then asks the service for the matching part (the last answer counts).
  var timer = null;
  filter.addEventListener("input", function() {
    if (!listing.truncated) { render(); return; }
    clearTimeout(timer);
    var q = filter.value;
    timer = setTimeout(function() {
      var mine = ++pending;
      if (q === "") { shown = listing; render(); return; }
      fetchListing(q).then(function(narrow) {
        if (mine !== pending) return;
        shown = narrow;
        render();
      }, function() {});
    }, 200);
  });
  // Enter in the filter box must not submit the report form.
  filter.addEventListener("keydown", function(e) {
    if (e.keyCode === 13) e.preventDefault();
  });

  function start() {
    fetchListing("").then(function(body) {
      listing = shown = body;
      panel.appendChild(head);
      panel.appendChild(filter);
      panel.appendChild(list);
      panel.appendChild(note);
      render();
      panel.hidden = false;
      panel.parentNode.className += " with-schema";
    }, function(err) {
      console.log("Tables: " + err.message);
    });
  }
  if (document.readyState === "complete") start();
  else window.addEventListener("load", start);
}

/* On the preview of a report with parameters: Enter in a parameter field
   runs the preview again (as the "Run" button), not the form's first
   button, which saves. */
function previewParamsOnEnter() {
  var run = document.querySelector(".report-params-run");
  if (!run) return;
  var inputs = document.querySelectorAll(".report-params input");
  Array.prototype.forEach.call(inputs, function(input) {
    input.addEventListener("keydown", function(e) {
      if (e.keyCode !== 13) return;
      e.preventDefault();
      run.click();
    });
  });
}

/* The form page's panel and the preview's parameter fields start by
   themselves once the page is parsed (pages without them are left alone),
   so that the form's inline script stays the Tab key's call alone. */
function startFormHelpers() {
  schemaPanel();
  previewParamsOnEnter();
}
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startFormHelpers);
} else {
  startFormHelpers();
}
